ALTER TABLE evidence_package DROP COLUMN IF EXISTS dossier_sha256;
