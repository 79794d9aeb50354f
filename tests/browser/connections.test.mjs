// Connecting and disconnecting platform accounts in a real browser. The
// service runs on 127.0.0.1 and the fake platform on localhost, so the
// return from the consent page is a cross-site navigation, as with the real
// platforms.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser, registerAccount, startProvider, startService, startTSA, watchPage } from './support.mjs';

const secrets = {
  TOKEN_ENCRYPTION_KEY: '000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f',
  INSTAGRAM_CLIENT_SECRET: 'ig-browser-geheim',
  TIKTOK_CLIENT_SECRET: 'tt-browser-geheim',
};

let provider;
let tsa;
let service;
let browser;

before(async () => {
  provider = await startProvider();
  tsa = await startTSA();
  service = await startService('browser_connections', (url) => ({
    TSA_URL: tsa.url,
    ...secrets,
    PUBLIC_BASE_URL: url,
    INSTAGRAM_CLIENT_ID: 'ig-browser',
    TIKTOK_CLIENT_KEY: 'tt-browser',
    POSTWACH_TEST_PLATFORM_URL: provider.baseURL,
  }));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await tsa?.stop();
  provider?.stop();
});

function row(page, platform) {
  return page.locator('li.beteiligter', { has: page.locator('strong', { hasText: new RegExp(`^${platform}$`) }) });
}

test('a user connects and disconnects Instagram and TikTok', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = await watchPage(page);
  await registerAccount(page, service.url, 'browser@example.de');
  await page.getByRole('link', { name: 'Verbindungen' }).click();
  await page.waitForURL(`${service.url}/verbindungen`);

  // What the callback answered, in order: the browser returns from the
  // platform's site without the session cookie, gets the repeat page, and
  // repeats the callback from the service's own page.
  const callbacks = [];
  page.on('response', (res) => {
    const url = new URL(res.url());
    if (url.pathname.endsWith('/callback')) callbacks.push(`${res.status()} ${url.pathname}${url.searchParams.has('rueckkehr') ? ' wiederholt' : ''}`);
  });

  // Refusing consent comes back to the page, still unconnected.
  await row(page, 'instagram').getByRole('link', { name: 'Verbinden' }).click();
  await page.waitForURL((url) => url.origin === provider.baseURL);
  await page.getByRole('button', { name: 'Ablehnen' }).click();
  await page.waitForURL(`${service.url}/verbindungen`);
  assert.equal(await row(page, 'instagram').locator('.status').innerText(), 'nicht verbunden');

  for (const platform of ['instagram', 'tiktok']) {
    await row(page, platform).getByRole('link', { name: 'Verbinden' }).click();
    await page.waitForURL((url) => url.origin === provider.baseURL);
    assert.match(await page.locator('h1').innerText(), new RegExp(platform));
    await page.getByRole('button', { name: 'Zustimmen' }).click();
    await page.waitForURL(`${service.url}/verbindungen`);
    assert.match(await row(page, platform).locator('.status').innerText(),
      /^verbunden seit \d{2}\.\d{2}\.\d{4} \d{2}:\d{2} CES?T$/);
  }
  assert.equal(service.db.query('SELECT count(*) FROM platform_connection'), '2');
  assert.deepEqual(callbacks, [
    '200 /oauth/instagram/callback', '303 /oauth/instagram/callback wiederholt',
    '200 /oauth/instagram/callback', '303 /oauth/instagram/callback wiederholt',
    '200 /oauth/tiktok/callback', '303 /oauth/tiktok/callback wiederholt',
  ]);

  for (const platform of ['instagram', 'tiktok']) {
    await row(page, platform).getByRole('button', { name: 'Trennen' }).click();
    await row(page, platform).getByText('nicht verbunden').waitFor();
  }
  assert.equal(service.db.query('SELECT count(*) FROM platform_connection'), '0');
  assert.deepEqual(problems, []);
  await context.close();

  for (const secret of Object.values(secrets)) assert.ok(!service.log().includes(secret), 'secret in the log');
});

test('the match is confirmed from the post page', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = await watchPage(page);
  await registerAccount(page, service.url, 'zuordnen@example.de');
  await page.goto(`${service.url}/verbindungen`);
  await row(page, 'instagram').getByRole('link', { name: 'Verbinden' }).click();
  await page.waitForURL((url) => url.origin === provider.baseURL);
  await page.getByRole('button', { name: 'Zustimmen' }).click();
  await page.waitForURL(`${service.url}/verbindungen`);

  // Checked and archived from the start page.
  const caption = 'Werbung: Die neue Jacke von Marke Nord, gemacht für den Winter.';
  await page.goto(`${service.url}/`);
  await page.getByLabel('Plattform').selectOption('instagram');
  await page.getByLabel('Beitragstyp').selectOption('feed');
  await page.getByLabel('Gegenleistung').selectOption('bezahlt');
  await page.getByLabel('Caption').fill(caption);
  await page.getByRole('button', { name: 'Prüfen' }).click();
  await page.getByRole('button', { name: 'Als veröffentlicht markieren & archivieren' }).click();
  await page.locator('.archiviert').waitFor();
  const id = service.db.query("SELECT id FROM submission WHERE status = 'published'");

  // Published on the platform, with the line break the app put in.
  const published = await fetch(`${provider.baseURL}/fake/publish`, {
    method: 'POST',
    body: JSON.stringify({ platform: 'instagram', id: '17922222222222222', caption: caption.replace(', ', ',\n'),
      created: Math.floor(Date.now() / 1000) + 60 }),
  });
  assert.equal(published.status, 204);

  await page.goto(`${service.url}/beitraege/${id}`);
  await page.getByRole('button', { name: 'Veröffentlichten Beitrag zuordnen' }).click();
  await page.getByText('gleiche Caption wie geprüft').waitFor();
  assert.equal(service.db.query('SELECT count(*) FROM publication_link'), '0');
  await page.locator('.vorschlaege').getByRole('button', { name: 'Zuordnen' }).click();
  await page.getByText('Plattform-ID 17922222222222222').waitFor();
  assert.equal(service.db.query(`SELECT reason FROM publication_capture WHERE submission_id = '${id}'`), 'zuordnung');
  assert.equal(service.db.query(`SELECT max(record_version) FROM evidence_package WHERE submission_id = '${id}'`), '4');
  assert.deepEqual(problems, []);
  await context.close();
});
