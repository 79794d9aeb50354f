-- Expired sessions, found oldest first by the periodic clean-up.
-- One statement per file: CREATE INDEX CONCURRENTLY cannot run inside the
-- transaction that several statements of one file would share, and it
-- leaves logins unblocked while it builds.
CREATE INDEX CONCURRENTLY IF NOT EXISTS session_expires_idx ON session (expires_at);
