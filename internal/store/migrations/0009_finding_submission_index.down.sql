DROP INDEX CONCURRENTLY IF EXISTS finding_submission_created_idx;
