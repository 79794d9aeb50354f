-- The trigram index over every account's captions is replaced by the one
-- per account (0027); no query searches across accounts.
DROP INDEX CONCURRENTLY IF EXISTS submission_caption_trgm_idx;
