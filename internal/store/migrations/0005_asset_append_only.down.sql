DROP TRIGGER IF EXISTS asset_append_only ON asset;
