ALTER TABLE platform_connection DROP COLUMN IF EXISTS needs_reconnect;
DROP TABLE IF EXISTS publication_capture;
DROP TABLE IF EXISTS publication_link;
