-- A published post tied to its check. publication_link is the watch's
-- state (mutable: when to look again, what it saw); publication_capture
-- holds what the platform answered, byte for byte, with its hash and an
-- RFC 3161 token, and can never change.
CREATE TABLE publication_link (
    submission_id    UUID        NOT NULL PRIMARY KEY REFERENCES submission (id),
    account_id       UUID        NOT NULL REFERENCES account (id),
    platform         TEXT        NOT NULL CHECK (platform IN ('instagram', 'tiktok')),
    platform_post_id TEXT        NOT NULL,
    story            BOOLEAN     NOT NULL DEFAULT false,
    published_at     TIMESTAMPTZ,
    confirmed_by     UUID        NOT NULL REFERENCES app_user (id),
    confirmed_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    watch_until      TIMESTAMPTZ NOT NULL,
    next_check_at    TIMESTAMPTZ NOT NULL,
    label_removed_at TIMESTAMPTZ,
    deleted_at       TIMESTAMPTZ,
    -- The platform account whose connection confirmed the link: only its
    -- answers are captured for the post.
    platform_user_id TEXT        NOT NULL
);
CREATE INDEX publication_link_due_idx ON publication_link (next_check_at)
    WHERE deleted_at IS NULL;

CREATE TABLE publication_capture (
    id                    UUID        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    submission_id         UUID        NOT NULL REFERENCES submission (id),
    reason                TEXT        NOT NULL CHECK (reason IN ('zuordnung', 'aenderung', 'geloescht')),
    platform_post_id      TEXT        NOT NULL,
    request_url           TEXT        NOT NULL,
    fetched_at            TIMESTAMPTZ NOT NULL,
    answer                BYTEA       NOT NULL,
    answer_sha256         TEXT        NOT NULL,
    timestamp_token       BYTEA       NOT NULL,
    timestamped_at        TIMESTAMPTZ NOT NULL,
    caption               TEXT        NOT NULL DEFAULT '',
    permalink             TEXT        NOT NULL DEFAULT '',
    published_at          TIMESTAMPTZ,
    account_name          TEXT        NOT NULL DEFAULT '',
    disclosure_present    BOOLEAN     NOT NULL DEFAULT false,
    disclosure_wording    TEXT        NOT NULL DEFAULT '',
    disclosure_before_cut BOOLEAN     NOT NULL DEFAULT false,
    created_at            TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX publication_capture_submission_idx ON publication_capture (submission_id, created_at);
CREATE TRIGGER publication_capture_append_only BEFORE UPDATE OR DELETE ON publication_capture
    FOR EACH ROW EXECUTE FUNCTION forbid_update_delete();

-- A connection whose token could not be renewed needs the user to connect
-- again; nothing is read with it until then. A renewal in the background
-- is taken by one instance until renewal_taken_until.
ALTER TABLE platform_connection
    ADD COLUMN IF NOT EXISTS needs_reconnect BOOLEAN NOT NULL DEFAULT false,
    ADD COLUMN IF NOT EXISTS renewal_taken_until TIMESTAMPTZ;
CREATE INDEX platform_connection_expires_idx ON platform_connection (expires_at)
    WHERE NOT needs_reconnect;
