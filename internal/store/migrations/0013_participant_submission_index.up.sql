-- A submission's participants in order.
-- One statement per file: CREATE INDEX CONCURRENTLY cannot run inside the
-- transaction that several statements of one file would share, and it
-- leaves writes to a large table unblocked while it builds.
CREATE INDEX CONCURRENTLY IF NOT EXISTS participant_submission_created_idx ON participant (submission_id, created_at);
