-- The search in captions (ILIKE '%…%') within an account's submissions.
-- One statement per file: CREATE INDEX CONCURRENTLY runs outside a
-- transaction and leaves writes to a large table unblocked while it builds.
CREATE INDEX CONCURRENTLY IF NOT EXISTS submission_caption_trgm_idx ON submission USING gin (caption gin_trgm_ops);
