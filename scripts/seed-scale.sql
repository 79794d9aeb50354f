-- Fills a migrated Postwach database with realistic data for the scale
-- benchmark: :accounts accounts with one user each (seed-<n>@example.de,
-- password :'password'), :posts submissions per account with one extraction
-- and three findings each, two participants on every fourth submission, a
-- check image on every fifth, and every tenth submission published with an
-- evidence package. Identifiers are derived from the numbers (md5 as UUID),
-- so every table is written by one set-based INSERT.
--
--   psql "$DATABASE_URL" -v accounts=1000 -v posts=1000 -v password=geheim123 -f seed-scale.sql
\set ON_ERROR_STOP on
SET synchronous_commit = off;
-- The rows are consistent by construction; skipping the per-row foreign
-- key triggers makes the load several times faster.
SET session_replication_role = replica;

\echo accounts and users
INSERT INTO account (id, name, created_at)
SELECT md5('account-' || a)::uuid, 'Seed-Konto ' || a, now() - interval '400 days'
FROM generate_series(1, :accounts) a;

-- One bcrypt hash for every user: hashing a million times would take hours.
INSERT INTO app_user (account_id, email, password_hash, role, created_at)
SELECT md5('account-' || a)::uuid, 'seed-' || a || '@example.de', h.hash, 'creator',
       now() - interval '400 days'
FROM generate_series(1, :accounts) a, (SELECT crypt(:'password', gen_salt('bf', 10)) AS hash) h;

\echo submissions
INSERT INTO submission (id, account_id, platform, post_type, caption, status, created_at, updated_at)
SELECT md5('submission-' || a || '-' || s)::uuid,
       md5('account-' || a)::uuid,
       CASE WHEN s % 3 = 0 THEN 'tiktok' ELSE 'instagram' END,
       (ARRAY['feed', 'reel', 'story', 'video'])[1 + s % 4],
       'Seed-Beitrag ' || s || ': Unser neues Produkt im Alltagstest, mehr dazu im Link in Bio. '
         || repeat('Text ', 20 + s % 40),
       CASE WHEN s % 10 = 0 THEN 'published' ELSE 'checked' END,
       now() - (s * interval '7 minutes') - (a * interval '1 second'),
       now() - (s * interval '7 minutes') - (a * interval '1 second') + interval '1 second'
-- Posts of all accounts interleave in time, as they would in production, so
-- that one account's rows are spread over the whole table.
FROM generate_series(1, :posts) s, generate_series(1, :accounts) a;

\echo extractions
INSERT INTO extraction (submission_id, payload, model_version, prompt_version, created_at)
SELECT s.id,
       '{"gegenleistung":"bezahlt","kennzeichnung_vorhanden":false,"kennzeichnung_wortlaut":"","kennzeichnung_vor_kuerzung":false}'::jsonb,
       'regelbasiert-v1', 'v1', s.created_at
FROM submission s;

\echo findings
INSERT INTO finding (submission_id, extraction_id, rule_id, rule_version, severity, title, fix, sources, created_at)
SELECT e.submission_id, e.id, r.rule_id, 1, r.severity, r.title, r.fix, r.sources,
       e.created_at + r.n * interval '1 millisecond'
FROM extraction e,
     (VALUES (1, 'bezahlt-ohne-kennzeichnung', 'hoch', 'Bezahlte Kooperation ohne Werbekennzeichnung',
              'Kennzeichnen Sie den Beitrag eindeutig als Werbung.', ARRAY['§ 5a Abs. 4 Satz 1 UWG', '§ 22 Abs. 1 Satz 1 MStV']),
             (2, 'kennzeichnung-nach-kuerzung', 'mittel', 'Kennzeichnung erst nach der Kürzung sichtbar',
              'Setzen Sie „Werbung“ an den Anfang der Caption.', ARRAY['§ 5a Abs. 4 UWG']),
             (3, 'plattform-kennzeichnung', 'niedrig', 'Kennzeichnungsfunktion der Plattform zusätzlich nutzen',
              'Aktivieren Sie zusätzlich das Label der Plattform.', ARRAY[]::text[]))
       AS r(n, rule_id, severity, title, fix, sources);

\echo participants
INSERT INTO participant (submission_id, role, name, vorgegeben, freigegeben, approved_at, created_at)
SELECT s.id, p.role, p.name, p.vorgegeben, p.freigegeben,
       CASE WHEN p.freigegeben THEN s.created_at + interval '1 hour' END,
       s.created_at + p.n * interval '1 minute'
FROM submission s,
     (VALUES (1, 'creator', 'Creatorin', true, true), (2, 'marke', 'Marke GmbH', true, false))
       AS p(n, role, name, vorgegeben, freigegeben)
WHERE ('x' || substr(s.id::text, 1, 8))::bit(32)::int % 4 = 0;

\echo assets
INSERT INTO asset (submission_id, kind, purpose, path, sha256, created_at)
SELECT s.id, 'image', 'initial', '/seed/' || s.id || '.png', encode(sha256(s.id::text::bytea), 'hex'),
       s.created_at
FROM submission s
WHERE ('x' || substr(s.id::text, 1, 8))::bit(32)::int % 5 = 0;

\echo evidence packages
INSERT INTO evidence_package (submission_id, dossier_path, sha256, timestamp_token, created_at)
SELECT s.id, '/seed/' || s.id || '.pdf', encode(sha256(s.id::text::bytea), 'hex'),
       decode(repeat('30', 1500), 'hex'), s.updated_at
FROM submission s
WHERE s.status = 'published';

RESET session_replication_role;
\echo analyze
ANALYZE;
