DROP INDEX CONCURRENTLY IF EXISTS submission_account_created_idx;
