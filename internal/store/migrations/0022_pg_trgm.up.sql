-- Trigram matching for the search in captions of the list page.
CREATE EXTENSION IF NOT EXISTS pg_trgm;
