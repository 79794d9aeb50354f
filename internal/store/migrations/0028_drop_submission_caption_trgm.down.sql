CREATE INDEX CONCURRENTLY IF NOT EXISTS submission_caption_trgm_idx ON submission USING gin (caption gin_trgm_ops);
