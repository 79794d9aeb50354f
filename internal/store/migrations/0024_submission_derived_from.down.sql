ALTER TABLE submission DROP COLUMN IF EXISTS derived_from;
