DROP INDEX IF EXISTS platform_connection_expires_idx;
ALTER TABLE platform_connection DROP COLUMN IF EXISTS needs_reconnect,
    DROP COLUMN IF EXISTS renewal_taken_until;
DROP TABLE IF EXISTS publication_capture;
DROP TABLE IF EXISTS publication_link;
