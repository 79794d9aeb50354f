-- Which version of the hashed record a package's metadata hash covers.
-- Every package stored before is version 1; new archives name theirs.
ALTER TABLE evidence_package
  ADD COLUMN IF NOT EXISTS record_version smallint NOT NULL DEFAULT 1
  CHECK (record_version >= 1);
