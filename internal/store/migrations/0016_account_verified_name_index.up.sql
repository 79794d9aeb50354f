-- The public law-firm directory: verified accounts by name. It carries the
-- other columns the directory reads (verified too, which the predicate
-- fixes but does not store), so the page is answered from the index alone
-- instead of reading every account.
-- One statement per file: CREATE INDEX CONCURRENTLY cannot run inside the
-- transaction that several statements of one file would share, and it
-- leaves writes to a large table unblocked while it builds.
CREATE INDEX CONCURRENTLY IF NOT EXISTS account_verified_name_idx ON account (name) INCLUDE (id, created_at, verified) WHERE verified;
