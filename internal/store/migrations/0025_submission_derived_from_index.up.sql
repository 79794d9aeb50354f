-- The checks made again from a draft, shown on the draft's page.
-- One statement per file: CREATE INDEX CONCURRENTLY runs outside a transaction.
CREATE INDEX CONCURRENTLY IF NOT EXISTS submission_derived_from_idx ON submission (derived_from) WHERE derived_from IS NOT NULL;
