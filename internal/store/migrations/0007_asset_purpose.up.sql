ALTER TABLE asset ADD COLUMN purpose TEXT NOT NULL DEFAULT 'initial'
    CHECK (purpose IN ('initial', 'insights'));
