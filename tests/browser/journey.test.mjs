// The whole journey of a new law firm and of an operator, once on a
// phone-sized screen and once on a desktop one: register, check with and
// without an image, archive and verify the
// dossier's time-stamp with OpenSSL, list and detail pages, the
// responsibility matrix, the insights upload, a platform connection,
// logout; then an operator made with `postwach admin create` verifies the
// firm, which then shows in the public directory and the audit log.
//
// Every field a user types into carries markup; none of it may run, and it
// must read back literally. Every page must fit the screen's width without
// sideways scrolling; a screenshot of each is kept in
// POSTWACH_SCREENSHOT_DIR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';

import { freePort, launchBrowser, registerAccount, screenshotDir, startProvider, startService, startTSA, watchPage } from './support.mjs';

const phone = { width: 390, height: 844 };
const screens = { phone, desktop: { width: 1280, height: 800 } };

// What a user might type to get script into someone's page. If any of it
// ran, window.__xss would be set; an <img src=x> also requests /x, which the
// page watch reports.
const markup = {
  account: '<img src=x onerror="window.__xss=1">Kanzlei Nord & Partner',
  caption: 'Neue Jacke von @marke <script>window.__xss=1</script> <img src=x onerror="window.__xss=1"> #werbung',
  participant: '<script>window.__xss=1</script>Agentur "Süd" <b>fett</b>',
  fileName: '<img src=x onerror="window.__xss=1">.png',
};

// A small RGB PNG of one colour, made here so the test needs no files.
function png(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB, no interlace
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array(width).fill([r, g, b]).flat())]);
  const pixels = deflateSync(Buffer.concat(Array(height).fill(row)));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0)),
  ]);
}

const sha256 = (data) => createHash('sha256').update(data).digest('hex');

let tsa;
let provider;
let browser;
let work;

before(async () => {
  tsa = await startTSA();
  provider = await startProvider();
  browser = await launchBrowser();
  work = mkdtempSync(join(tmpdir(), 'postwach-journey-'));
});

after(async () => {
  await browser?.close();
  provider?.stop();
  await tsa?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// A service of its own for each journey, with the authority and the fake
// platform.
function startJourneyService(name) {
  return startService(name, (url) => ({
    TSA_URL: tsa.url,
    TOKEN_ENCRYPTION_KEY: '1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100',
    PUBLIC_BASE_URL: url,
    INSTAGRAM_CLIENT_ID: 'ig-journey',
    INSTAGRAM_CLIENT_SECRET: 'ig-journey-geheim',
    POSTWACH_TEST_PLATFORM_URL: provider.baseURL,
  }));
}

// Checks the page now shown and keeps its screenshot.
let shots = 0;
// axe-core, evaluated through the browser's debugging protocol, which the
// page's content security policy does not govern.
const axeSource = readFileSync(new URL('./node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');

// The problems watchPage collects for each page that is inspected.
const watched = new Map();

// The accessibility rules of WCAG 2.1 A and AA that axe checks; a serious
// or critical violation fails the journey. axe measures with styles of its
// own, which the page's policy refuses and reports; those reports, and only
// those, are taken back out of the page's problems.
async function accessibilityProblems(page) {
  const problems = watched.get(page) ?? [];
  const before = problems.length;
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
  }));
  await new Promise((r) => setTimeout(r, 100));
  const ownReports = (p) => /^console: Applying inline style violates .* \(\)$/.test(p) ||
    /^CSP: style-src-(elem|attr) inline \(:\d+\)$/.test(p);
  const added = problems.splice(before);
  problems.push(...added.filter((p) => !ownReports(p)));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.nodes.map((n) =>
      `${n.target.join(' ')}: ${n.any.concat(n.all, n.none).map((c) => c.message).join('; ')}`).join(' | ')}`);
}

async function inspect(page, name) {
  await page.waitForLoadState('load');
  assert.deepEqual(await accessibilityProblems(page), [], `${name}: accessibility`);
  const screen = page.viewportSize();
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= screen.width, `${name}: ${width} px wide, wider than the ${screen.width} px screen`);
  assert.equal(await page.evaluate(() => window.__xss), undefined, `${name}: typed markup ran`);
  shots += 1;
  const file = join(screenshotDir(),
    `journey-${screen.width}px-${String(shots).padStart(2, '0')}-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
}

// Runs action and waits for the answer to a request whose path ends so.
async function answered(page, pathEnd, action) {
  const response = page.waitForResponse((res) => new URL(res.url()).pathname.endsWith(pathEnd));
  await action();
  const res = await response;
  assert.ok(res.status() < 400, `${pathEnd}: ${res.status()}`);
  return res;
}

async function check(page, { platform, postType, caption, image }) {
  await page.getByLabel('Plattform').selectOption(platform);
  await page.getByLabel('Beitragstyp').selectOption(postType);
  await page.getByLabel('Gegenleistung').selectOption('bezahlt');
  await page.getByLabel('Caption').fill(caption);
  if (image) await page.getByLabel('Standbild (optional)').setInputFiles(image);
  await answered(page, '/pruefen', () => page.getByRole('button', { name: 'Prüfen' }).click());
  await page.locator('#ergebnis .disclaimer').waitFor();
}

function participant(page) {
  return page.locator('li.beteiligter', { has: page.locator('strong', { hasText: 'fett' }) });
}

for (const [screenName, screen] of Object.entries(screens)) {
  test(`a law firm goes through everything, and an operator verifies it (${screenName})`, async () => {
    const service = await startJourneyService(`browser_journey_${screenName}`);
    try {
      await journey(service, screen);
    } finally {
      await service.stop();
    }
  });
}

async function journey(service, screen) {
  shots = 0;
  const user = { email: 'kanzlei@example.de', password: 'kanzlei-geheim' };
  const operator = { email: 'betrieb@example.de', password: 'betrieb-geheim' };
  const standbild = png(24, 16, [200, 40, 40]);
  const insights = png(16, 24, [40, 40, 200]);

  const context = await browser.newContext({ viewport: screen });
  const page = await context.newPage();
  const problems = await watchPage(page);
  watched.set(page, problems);

  // The directory is public and still empty.
  await page.goto(`${service.url}/kanzleien`);
  await page.getByText('Noch keine Kanzlei gelistet.').waitFor();
  await inspect(page, 'verzeichnis-leer');

  // Register as a law firm.
  await page.goto(`${service.url}/register`);
  await inspect(page, 'registrieren');
  await page.getByLabel('Name (Creator, Agentur, Marke oder Kanzlei)').fill(markup.account);
  await page.getByLabel('Rolle').selectOption('kanzlei');
  await page.getByLabel('E-Mail').fill(user.email);
  await page.getByLabel('Passwort (mind. 8 Zeichen)').fill(user.password);
  await page.getByRole('button', { name: 'Konto anlegen' }).click();
  await page.waitForURL(`${service.url}/`);
  await inspect(page, 'pruefen');

  // A check without an image, then one with; the second is archived.
  await check(page, { platform: 'tiktok', postType: 'story', caption: markup.caption });
  await inspect(page, 'ergebnis-ohne-bild');
  await check(page, {
    platform: 'instagram', postType: 'story', caption: markup.caption,
    image: { name: markup.fileName, mimeType: 'image/png', buffer: standbild },
  });
  await inspect(page, 'ergebnis-mit-bild');
  assert.equal(service.db.query("SELECT count(*) FROM submission WHERE status = 'checked'"), '2');
  assert.equal(service.db.query("SELECT sha256 FROM asset WHERE purpose = 'initial'"), sha256(standbild));

  await answered(page, '/veroeffentlichen',
    () => page.getByRole('button', { name: 'Als veröffentlicht markieren & archivieren' }).click());
  await page.locator('.archiviert').waitFor();
  assert.match(await page.locator('.archiviert').innerText(), /^Beitrag archiviert und mit RFC-3161-Zeitstempel versehen/);
  await inspect(page, 'archiviert');

  // The dossier: its attached record carries the image's hash, and its
  // time-stamp token verifies against the authority's CA.
  const dossierLink = page.getByRole('link', { name: 'Nachweis-Dossier (PDF) herunterladen' });
  const dossierURL = new URL(await dossierLink.getAttribute('href'), service.url).href;
  const dossier = await page.request.get(dossierURL);
  assert.equal(dossier.status(), 200);
  assert.equal(dossier.headers()['content-type'], 'application/pdf');
  const pdf = join(work, 'dossier.pdf');
  writeFileSync(pdf, await dossier.body());
  for (const name of ['metadatum.json', 'zeitstempel.tsr']) {
    writeFileSync(join(work, name), execFileSync('qpdf', [`--show-attachment=${name}`, pdf]));
  }
  const record = readFileSync(join(work, 'metadatum.json'), 'utf8');
  assert.ok(record.includes(`"AssetSHA256Hex":"${sha256(standbild)}"`), record);
  assert.ok(!record.includes('<script>'), 'markup in the record is escaped');
  const verified = execFileSync('openssl', ['ts', '-verify', '-data', join(work, 'metadatum.json'),
    '-in', join(work, 'zeitstempel.tsr'), '-token_in', '-CAfile', tsa.caFile], { encoding: 'utf8', stdio: 'pipe' });
  assert.match(verified, /Verification: OK/);

  // The list shows both posts; the archived one opens its detail page.
  await page.getByRole('link', { name: 'Beiträge' }).click();
  await page.waitForURL(`${service.url}/beitraege`);
  await expectCount(page.locator('.beitraege-liste li'), 2);
  await inspect(page, 'beitraege');
  await page.locator('.beitraege-liste a', { has: page.locator('.status-published') }).click();
  await page.waitForURL(/\/beitraege\/[0-9a-f-]+$/);
  const detailURL = page.url();
  assert.equal(await page.locator('h1').innerText(), 'instagram · story');
  assert.equal(await page.locator('p.caption').innerText(), markup.caption);
  await inspect(page, 'beitrag');

  // The matrix: add, tick, untick, keep on a cancelled removal, remove.
  await page.getByLabel('Rolle').selectOption('agentur');
  await page.getByLabel('Name', { exact: true }).fill(markup.participant);
  await answered(page, '/beteiligte', () => page.getByRole('button', { name: 'Beteiligten hinzufügen' }).click());
  await participant(page).waitFor();
  assert.equal(await participant(page).locator('strong').innerText(), markup.participant);
  assert.equal(await participant(page).locator('.rolle').textContent(), '(agentur)');
  assert.equal(await page.getByLabel('Name', { exact: true }).inputValue(), '', 'the form is emptied');

  await answered(page, '/aktualisieren', () => participant(page).getByLabel('Freigegeben').check());
  const approvedAt = participant(page).getByText(/^freigegeben am \d{2}\.\d{2}\.\d{4} \d{2}:\d{2} CES?T$/);
  await approvedAt.waitFor();
  const firstApproval = await approvedAt.innerText();
  assert.ok(await participant(page).getByLabel('Freigegeben').isChecked());
  assert.equal(service.db.query('SELECT freigegeben FROM participant'), 't');
  await inspect(page, 'matrix');
  await answered(page, '/aktualisieren', () => participant(page).getByLabel('Freigegeben').uncheck());
  // Withdrawing the approval keeps the time of the first one on record.
  assert.ok(!(await participant(page).getByLabel('Freigegeben').isChecked()));
  assert.equal(await approvedAt.innerText(), firstApproval);
  assert.equal(service.db.query('SELECT freigegeben FROM participant'), 'f');

  const dialogs = [];
  page.once('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
  await participant(page).getByRole('button', { name: 'Entfernen' }).click();
  await expectDialogs(dialogs, 1);
  assert.equal(service.db.query('SELECT count(*) FROM participant'), '1');
  page.once('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.accept(); });
  await answered(page, '/loeschen', () => participant(page).getByRole('button', { name: 'Entfernen' }).click());
  await page.locator('#beteiligte').getByText('Noch keine Beteiligten erfasst.').waitFor();
  assert.deepEqual(dialogs, ['Beteiligten wirklich entfernen?', 'Beteiligten wirklich entfernen?']);
  assert.equal(service.db.query('SELECT count(*) FROM participant'), '0');

  // The insights upload of the story, reminded on its page.
  await page.getByLabel('Insights-Screenshot').setInputFiles({ name: markup.fileName, mimeType: 'image/png', buffer: insights });
  await page.getByRole('button', { name: 'Insights jetzt sichern' }).click();
  await page.waitForURL(detailURL);
  await page.getByRole('heading', { name: 'Gesicherte Insights-Nachweise' }).waitFor();
  assert.equal(await page.locator('.hash').innerText(), sha256(insights));
  await expectCount(page.getByRole('button', { name: 'Insights jetzt sichern' }), 0);
  await inspect(page, 'insights');

  // The list filtered to checked posts; the one there (a story) is archived
  // on its own page, which shows the new status, the dossier and the
  // insights reminder in place.
  await page.getByRole('link', { name: 'Beiträge', exact: true }).click();
  await page.getByLabel('Status').selectOption('geprueft');
  await page.getByRole('button', { name: 'Filtern' }).click();
  await page.waitForURL(/status=geprueft/);
  await expectCount(page.locator('.beitraege-liste li'), 1);
  assert.equal(await page.locator('.anzahl').innerText(), '1 Beitrag gefunden');
  await page.locator('.beitraege-liste a').click();
  await page.waitForURL(/\/beitraege\/[0-9a-f-]+$/);
  const checkedURL = page.url();
  assert.equal(await page.locator('.status').first().innerText(), 'Geprüft');
  await answered(page, '/veroeffentlichen',
    () => page.getByRole('button', { name: 'Als veröffentlicht markieren & archivieren' }).click());
  await page.locator('.status', { hasText: 'Archiviert' }).waitFor();
  await page.getByRole('link', { name: 'Nachweis-Dossier (PDF) herunterladen' }).waitFor();
  await page.getByRole('button', { name: 'Insights jetzt sichern' }).waitFor();
  assert.equal(page.url(), checkedURL);
  // The focus moves to what changed: when the post was archived.
  await page.waitForFunction(() => document.activeElement?.classList.contains('archiviert-am'));
  assert.match(await page.evaluate(() => document.activeElement.textContent),
    /^Archiviert am \d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2} CES?T\.$/);
  await expectCount(page.getByRole('button', { name: 'Als veröffentlicht markieren & archivieren' }), 0);
  await inspect(page, 'beitrag-archiviert');

  // A check without an assessment says so on its page, and is checked
  // again from there once the consideration is known.
  await page.getByRole('link', { name: 'Prüfen', exact: true }).click();
  await page.getByLabel('Plattform').selectOption('tiktok');
  await page.getByLabel('Beitragstyp').selectOption('video');
  await page.getByLabel('Gegenleistung').selectOption('unklar');
  await page.getByLabel('Caption').fill('Unboxing der neuen Kopfhörer');
  await answered(page, '/pruefen', () => page.getByRole('button', { name: 'Prüfen' }).click());
  await page.getByRole('link', { name: 'Beiträge', exact: true }).click();
  await page.getByLabel('Status').selectOption('nicht-bewertet');
  await page.getByRole('button', { name: 'Filtern' }).click();
  await page.waitForURL(/status=nicht-bewertet/);
  await page.locator('.beitraege-liste a').click();
  await page.waitForURL(/\/beitraege\/[0-9a-f-]+$/);
  const draftURL = page.url();
  await page.getByText('Nicht bewertet:').waitFor();
  await inspect(page, 'nicht-bewertet');
  await page.getByLabel('Gegenleistung').selectOption('bezahlt');
  await page.getByRole('button', { name: 'Mit dieser Angabe erneut prüfen' }).click();
  await page.waitForURL((url) => url.href !== draftURL && /\/beitraege\/[0-9a-f-]+$/.test(url.pathname));
  await page.getByText('Erneute Prüfung des nicht bewerteten Entwurfs').waitFor();
  assert.equal(await page.locator('p.caption').innerText(), 'Unboxing der neuen Kopfhörer');
  assert.equal(await page.locator('.status').first().innerText(), 'Geprüft');
  await inspect(page, 'erneut-geprueft');

  // The search finds the draft and its new check by a word of their
  // caption, in any case.
  await page.getByRole('link', { name: 'Beiträge', exact: true }).click();
  await page.getByLabel('Suche in Captions').fill('KOPFHÖRER');
  await page.getByRole('button', { name: 'Filtern' }).click();
  await page.waitForURL(/q=KOPFH/);
  await expectCount(page.locator('.beitraege-liste li'), 2);
  assert.equal(await page.locator('.anzahl').innerText(), '2 Beiträge gefunden');
  assert.deepEqual(await page.locator('.beitraege-liste .status').allInnerTexts(), ['Geprüft', 'Nicht bewertet']);
  await inspect(page, 'suche');

  // Many posts page by 50, newest first, each post on exactly one page.
  const firmID = service.db.query(`SELECT account_id FROM app_user WHERE email = '${user.email}'`);
  service.db.query(`INSERT INTO submission (account_id, platform, post_type, caption, status, created_at, updated_at)
    SELECT '${firmID}', 'instagram', 'feed', 'Rezept Nummer ' || n || ' #werbung', 'checked',
           now() - interval '1 day' - n * interval '1 minute', now() - interval '1 day'
    FROM generate_series(1, 60) n`);
  const total = Number(service.db.query('SELECT count(*) FROM submission'));
  await page.getByRole('link', { name: 'Filter zurücksetzen' }).click();
  await page.waitForURL(`${service.url}/beitraege`);
  assert.equal(await page.locator('.anzahl').innerText(), `${total} Beiträge`);
  const firstPage = await page.locator('.beitraege-liste a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  assert.equal(firstPage.length, 50);
  await page.getByRole('link', { name: 'Ältere Beiträge' }).click();
  await page.waitForURL(/nach=/);
  const secondPage = await page.locator('.beitraege-liste a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  assert.equal(secondPage.length, total - 50);
  assert.equal(new Set([...firstPage, ...secondPage]).size, total);
  assert.equal(await page.locator('.beitraege-liste .caption-auszug').last().innerText(), 'Rezept Nummer 60 #werbung');
  await expectCount(page.getByRole('link', { name: 'Ältere Beiträge' }), 0);
  await inspect(page, 'beitraege-seite-2');
  await page.getByRole('link', { name: 'Zu den neuesten Beiträgen' }).click();
  await page.waitForURL(`${service.url}/beitraege`);

  // A platform connection through the fake provider, and its removal.
  await page.getByRole('link', { name: 'Verbindungen' }).click();
  await page.waitForURL(`${service.url}/verbindungen`);
  await inspect(page, 'verbindungen');
  const instagram = page.locator('li.beteiligter', { has: page.locator('strong', { hasText: /^instagram$/ }) });
  await instagram.getByRole('link', { name: 'Verbinden' }).click();
  await page.waitForURL((url) => url.origin === provider.baseURL);
  await page.getByRole('button', { name: 'Zustimmen' }).click();
  await page.waitForURL(`${service.url}/verbindungen`);
  assert.match(await instagram.locator('.status').innerText(), /^verbunden seit /);
  await inspect(page, 'verbunden');
  await instagram.getByRole('button', { name: 'Trennen' }).click();
  await instagram.getByText('nicht verbunden').waitFor();
  assert.equal(service.db.query('SELECT count(*) FROM platform_connection'), '0');

  // Logout ends the session: the pages ask for a login again.
  await page.getByRole('button', { name: 'Abmelden' }).click();
  await page.waitForURL(`${service.url}/login`);
  await inspect(page, 'abgemeldet');
  await page.goto(`${service.url}/beitraege`);
  await page.waitForURL(`${service.url}/login`);

  // The operator, created on the command line with the password on stdin.
  execFileSync(process.env.POSTWACH_BINARY, ['admin', 'create', operator.email],
    { input: `${operator.password}\n`, env: service.env, stdio: ['pipe', 'pipe', 'pipe'] });
  await page.getByLabel('E-Mail').fill(operator.email);
  await page.getByLabel('Passwort').fill(operator.password);
  await page.getByRole('button', { name: 'Anmelden' }).click();
  await page.waitForURL(`${service.url}/admin`);
  await inspect(page, 'admin');
  await page.getByRole('link', { name: /^Unverifizierte Kanzleien/ }).click();
  await page.waitForURL(`${service.url}/admin/accounts?rolle=kanzlei&verifiziert=nein`);
  await inspect(page, 'admin-accounts');
  const firm = page.locator('.beitraege-liste a', { has: page.locator('strong', { hasText: 'Kanzlei Nord' }) });
  assert.equal(await firm.locator('strong').innerText(), markup.account);
  await firm.click();
  await page.waitForURL(/\/admin\/accounts\/[0-9a-f-]+$/);
  const accountID = new URL(page.url()).pathname.split('/').pop();
  assert.equal(await page.locator('h1').innerText(), markup.account);
  await page.getByText(`${user.email} (kanzlei)`).waitFor();
  await inspect(page, 'admin-account');
  await page.getByRole('button', { name: 'Fürs Verzeichnis freigeben' }).click();
  await page.getByText('verifiziert — im öffentlichen Verzeichnis gelistet').waitFor();
  await inspect(page, 'admin-verifiziert');

  await page.goto(`${service.url}/admin/audit-log`);
  const entry = page.locator('li.beteiligter', { hasText: 'Kanzlei fürs Verzeichnis freigegeben' });
  assert.match((await entry.textContent()).replace(/\s+/g, ' '),
    new RegExp(`— Kanzlei fürs Verzeichnis freigegeben \\(account ${accountID}\\) — von ${operator.email.replace(/[.]/g, '\\.')} Kanzlei-Verzeichnis: Freigabe erteilt`));
  await inspect(page, 'audit-log');

  assert.deepEqual(problems, []);
  // The content security policy is in force, and what it refuses is seen:
  // a style attribute put in by script is refused and reported.
  await page.evaluate(() => document.body.setAttribute('style', 'outline: 1px solid red'));
  for (let i = 0; i < 100 && !problems.some((p) => p.startsWith('CSP: ')); i++) {
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.ok(problems.some((p) => p.startsWith('CSP: style-src-attr ')), problems.join('\n'));
  assert.ok(problems.every((p) => /^CSP: style-src-attr |Content Security Policy/.test(p)), problems.join('\n'));
  await context.close();

  // The directory, seen by anyone, now lists the firm under its literal name.
  const visitor = await browser.newContext({ viewport: screen });
  const visitorPage = await visitor.newPage();
  const visitorProblems = await watchPage(visitorPage);
  watched.set(visitorPage, visitorProblems);
  await visitorPage.goto(`${service.url}/kanzleien`);
  assert.deepEqual(await visitorPage.locator('.kanzlei-eintrag').allInnerTexts(), [markup.account]);
  await inspect(visitorPage, 'verzeichnis');
  assert.deepEqual(visitorProblems, []);
  await visitor.close();

  // In the sanitizer build, a report would show in the service's log.
  assert.doesNotMatch(service.log(), /Sanitizer|runtime error:/);
}

async function expectCount(locator, n) {
  const end = Date.now() + 5000;
  while ((await locator.count()) !== n) {
    if (Date.now() > end) assert.equal(await locator.count(), n);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function expectDialogs(dialogs, n) {
  const end = Date.now() + 5000;
  while (dialogs.length < n) {
    if (Date.now() > end) assert.equal(dialogs.length, n);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// An authority that cannot be reached: archiving says so next to the
// button, on the check's result and on the post page, the button can be
// pressed again, and nothing is archived.
test('a time-stamp failure is told next to the archive button', async () => {
  const unreachable = await startService('browser_tsa_down', { TSA_URL: `http://127.0.0.1:${await freePort()}/tsr` });
  const context = await browser.newContext({ viewport: phone });
  const page = await context.newPage();
  try {
    await registerAccount(page, unreachable.url, 'ohne-tsa@example.de');
    await check(page, { platform: 'instagram', postType: 'feed', caption: 'Neues Rezept #werbung' });
    const archiveButton = page.getByRole('button', { name: 'Als veröffentlicht markieren & archivieren' });
    for (const where of ['Ergebnis', 'Beitragsseite']) {
      if (where === 'Beitragsseite') {
        await page.getByRole('link', { name: 'Beiträge', exact: true }).click();
        await page.locator('.beitraege-liste a').click();
        await page.waitForURL(/\/beitraege\/[0-9a-f-]+$/);
      }
      const refused = page.waitForResponse((res) => new URL(res.url()).pathname === '/veroeffentlichen');
      await archiveButton.click();
      assert.ok((await refused).status() >= 500, where);
      const alert = page.getByRole('alert');
      await alert.waitFor();
      assert.equal(await alert.innerText(), 'Zeitstempel fehlgeschlagen: TSA nicht erreichbar', where);
      assert.equal(await archiveButton.isEnabled(), true, where);
      assert.deepEqual(await accessibilityProblems(page), [], `${where}: accessibility`);
    }
    assert.equal(unreachable.db.query('SELECT count(*) FROM evidence_package'), '0');
    assert.equal(unreachable.db.query('SELECT status FROM submission'), 'checked');
  } finally {
    await context.close();
    await unreachable.stop();
  }
});

// An error answer of an htmx form is shown next to the form, announced to
// screen readers, and goes when the form is sent again.
test('a spent quota is told next to the check form', async () => {
  const limited = await startService('browser_quota', { QUOTA_CHECKS_PER_DAY: '1' });
  const context = await browser.newContext({ viewport: phone });
  const page = await context.newPage();
  try {
    await registerAccount(page, limited.url, 'kontingent@example.de');
    const post = { platform: 'instagram', postType: 'feed', caption: 'Neues Rezept #werbung' };
    await check(page, post);
    await page.getByLabel('Caption').fill('Noch ein Rezept #werbung');
    const refused = page.waitForResponse((res) => new URL(res.url()).pathname === '/pruefen');
    await page.getByRole('button', { name: 'Prüfen' }).click();
    assert.equal((await refused).status(), 429);
    const alert = page.getByRole('alert');
    await alert.waitFor();
    assert.match(await alert.innerText(),
      /^Kontingent für Prüfungen erreicht\. Bitte in 24 Stunden erneut versuchen\.$/);
    assert.equal(await page.getByRole('button', { name: 'Prüfen' }).isEnabled(), true);
    // Sent again, the old message goes before the new answer arrives.
    const again = page.waitForResponse((res) => new URL(res.url()).pathname === '/pruefen');
    await page.getByRole('button', { name: 'Prüfen' }).click();
    assert.equal((await again).status(), 429);
    await expectCount(page.getByRole('alert'), 1);
  } finally {
    await context.close();
    await limited.stop();
  }
});

