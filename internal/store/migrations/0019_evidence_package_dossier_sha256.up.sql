-- The SHA-256 of the dossier file as written, checked before every
-- download. Packages archived before it have none and are served as they
-- always were.
ALTER TABLE evidence_package ADD COLUMN IF NOT EXISTS dossier_sha256 text;
