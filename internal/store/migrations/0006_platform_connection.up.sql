CREATE TABLE platform_connection (
    id               UUID        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    account_id       UUID        NOT NULL REFERENCES account (id),
    platform         TEXT        NOT NULL CHECK (platform IN ('instagram', 'tiktok')),
    platform_user_id TEXT        NOT NULL,
    access_token     TEXT        NOT NULL,
    refresh_token    TEXT        NOT NULL DEFAULT '',
    expires_at       TIMESTAMPTZ,
    connected_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (account_id, platform)
);
