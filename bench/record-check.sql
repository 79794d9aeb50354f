-- One check's statements as the service runs them (RecordCheck: one
-- transaction; the submission and its extraction in one statement, then
-- the findings and the commit in one round trip), for pgbench in
-- scripts/bench-check.sh, which passes the values of a check the service
-- stored (-D) and makes sure that check got exactly two findings. The
-- extraction's id is aliased so that \gset can tell it from the
-- submission's. pgbench cannot use \gset inside a pipeline, so BEGIN costs
-- it one round trip more than the service, which sends it with the first
-- statement.
BEGIN;
WITH s AS (INSERT INTO submission (account_id, platform, post_type, caption, status) VALUES (:account, :platform, :post_type, :caption, :status) RETURNING id, account_id, platform, post_type, caption, status, created_at, updated_at), e AS (INSERT INTO extraction (submission_id, payload, model_version, prompt_version) SELECT id, :payload::jsonb, :model_version, :prompt_version FROM s RETURNING id) SELECT s.id, s.account_id, s.platform, s.post_type, s.caption, s.status, s.created_at, s.updated_at, e.id AS extraction_id FROM s, e \gset
\startpipeline
INSERT INTO finding (submission_id, extraction_id, rule_id, rule_version, severity, title, fix, sources, created_at) VALUES (:id, :extraction_id, :rule_id_1, :rule_version_1, :severity_1, :title_1, :fix_1, :sources_1, clock_timestamp());
INSERT INTO finding (submission_id, extraction_id, rule_id, rule_version, severity, title, fix, sources, created_at) VALUES (:id, :extraction_id, :rule_id_2, :rule_version_2, :severity_2, :title_2, :fix_2, :sources_2, clock_timestamp());
COMMIT;
\endpipeline
