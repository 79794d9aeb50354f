DROP INDEX CONCURRENTLY IF EXISTS asset_submission_created_idx;
