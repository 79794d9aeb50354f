ALTER TABLE evidence_package DROP COLUMN IF EXISTS record_version;
