DROP INDEX CONCURRENTLY IF EXISTS submission_caption_trgm_idx;
