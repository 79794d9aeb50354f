ALTER TABLE app_user DROP CONSTRAINT app_user_role_check;
ALTER TABLE app_user ADD CONSTRAINT app_user_role_check
    CHECK (role IN ('creator', 'agentur', 'marke', 'kanzlei', 'admin'));

ALTER TABLE account ADD COLUMN verified BOOLEAN NOT NULL DEFAULT false;

CREATE TABLE audit_log (
    id            UUID        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    actor_user_id UUID        NOT NULL REFERENCES app_user (id),
    action        TEXT        NOT NULL,
    target_type   TEXT        NOT NULL,
    target_id     TEXT        NOT NULL,
    details       TEXT        NOT NULL DEFAULT '',
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TRIGGER audit_log_append_only BEFORE UPDATE OR DELETE ON audit_log
    FOR EACH ROW EXECUTE FUNCTION forbid_update_delete();
