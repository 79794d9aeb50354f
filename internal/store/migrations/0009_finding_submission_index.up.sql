-- A submission's findings in the order they were stored; also the list page's join.
-- One statement per file: CREATE INDEX CONCURRENTLY cannot run inside the
-- transaction that several statements of one file would share, and it
-- leaves writes to a large table unblocked while it builds.
CREATE INDEX CONCURRENTLY IF NOT EXISTS finding_submission_created_idx ON finding (submission_id, created_at);
