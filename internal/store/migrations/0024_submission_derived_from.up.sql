-- A check made again from an unassessed draft names the draft it came from.
ALTER TABLE submission ADD COLUMN IF NOT EXISTS derived_from uuid REFERENCES submission (id);
