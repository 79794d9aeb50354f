-- The public law-firm directory: the accounts that have a "kanzlei" user,
-- without reading every user.
-- One statement per file: CREATE INDEX CONCURRENTLY cannot run inside the
-- transaction that several statements of one file would share, and it
-- leaves writes to a large table unblocked while it builds.
CREATE INDEX CONCURRENTLY IF NOT EXISTS app_user_kanzlei_account_idx ON app_user (account_id) WHERE role = 'kanzlei';
