-- The search in captions (ILIKE '%…%') is always within one account: the
-- account and the caption's trigrams in one index, so that a rare word is
-- found among the account's posts without reading the posting lists of
-- every account's common trigrams.
-- One statement per file: CREATE INDEX CONCURRENTLY runs outside a transaction.
CREATE INDEX CONCURRENTLY IF NOT EXISTS submission_account_caption_trgm_idx ON submission USING gin (account_id, caption gin_trgm_ops);
