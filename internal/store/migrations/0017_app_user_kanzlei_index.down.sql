DROP INDEX CONCURRENTLY IF EXISTS app_user_kanzlei_account_idx;
