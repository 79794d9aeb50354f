-- B-tree operator classes for GIN, so that one index can hold an
-- account's identifier next to the trigrams of its captions.
CREATE EXTENSION IF NOT EXISTS btree_gin;
