DROP INDEX CONCURRENTLY IF EXISTS account_verified_name_idx;
