CREATE TRIGGER asset_append_only BEFORE UPDATE OR DELETE ON asset
    FOR EACH ROW EXECUTE FUNCTION forbid_update_delete();
