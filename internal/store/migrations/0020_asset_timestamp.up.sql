-- An insights proof's RFC 3161 token over its image's SHA-256, and the time
-- it states. Assets stored before have neither.
ALTER TABLE asset ADD COLUMN IF NOT EXISTS timestamp_token bytea,
                  ADD COLUMN IF NOT EXISTS timestamped_at timestamptz;
