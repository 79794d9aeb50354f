-- An account's submissions, newest first (the list page).
-- One statement per file: CREATE INDEX CONCURRENTLY cannot run inside the
-- transaction that several statements of one file would share, and it
-- leaves writes to a large table unblocked while it builds.
CREATE INDEX CONCURRENTLY IF NOT EXISTS submission_account_created_idx ON submission (account_id, created_at DESC);
