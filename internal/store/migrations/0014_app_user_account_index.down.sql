DROP INDEX CONCURRENTLY IF EXISTS app_user_account_created_idx;
