-- A submission's latest evidence package.
-- One statement per file: CREATE INDEX CONCURRENTLY cannot run inside the
-- transaction that several statements of one file would share, and it
-- leaves writes to a large table unblocked while it builds.
CREATE INDEX CONCURRENTLY IF NOT EXISTS evidence_package_submission_created_idx ON evidence_package (submission_id, created_at);
