-- An account's users in order.
-- One statement per file: CREATE INDEX CONCURRENTLY cannot run inside the
-- transaction that several statements of one file would share, and it
-- leaves writes to a large table unblocked while it builds.
CREATE INDEX CONCURRENTLY IF NOT EXISTS app_user_account_created_idx ON app_user (account_id, created_at);
