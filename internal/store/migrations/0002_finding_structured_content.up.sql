ALTER TABLE finding DROP COLUMN message;
ALTER TABLE finding
    ADD COLUMN title   TEXT   NOT NULL DEFAULT '',
    ADD COLUMN fix     TEXT   NOT NULL DEFAULT '',
    ADD COLUMN sources TEXT[] NOT NULL DEFAULT '{}';
-- Existing rows are filled once; every later INSERT must give all three.
ALTER TABLE finding
    ALTER COLUMN title DROP DEFAULT,
    ALTER COLUMN fix DROP DEFAULT,
    ALTER COLUMN sources DROP DEFAULT;
