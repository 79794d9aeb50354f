CREATE TABLE account (
    id         UUID        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    name       TEXT        NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE app_user (
    id            UUID        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    account_id    UUID        NOT NULL REFERENCES account (id),
    email         TEXT        NOT NULL UNIQUE,
    password_hash TEXT        NOT NULL,
    role          TEXT        NOT NULL,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT app_user_role_check CHECK (role IN ('creator', 'agentur', 'marke', 'kanzlei'))
);

CREATE TABLE session (
    token      TEXT        NOT NULL PRIMARY KEY,
    user_id    UUID        NOT NULL REFERENCES app_user (id),
    expires_at TIMESTAMPTZ NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- No default: a database that already holds submissions cannot say whose they are.
ALTER TABLE submission ADD COLUMN account_id UUID NOT NULL REFERENCES account (id);
