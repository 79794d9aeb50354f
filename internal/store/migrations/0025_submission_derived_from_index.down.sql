DROP INDEX CONCURRENTLY IF EXISTS submission_derived_from_idx;
