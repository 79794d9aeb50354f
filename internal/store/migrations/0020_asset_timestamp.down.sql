ALTER TABLE asset DROP COLUMN IF EXISTS timestamp_token, DROP COLUMN IF EXISTS timestamped_at;
