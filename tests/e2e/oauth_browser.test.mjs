// A person connects the Basecamp account in a real browser: headless Chromium walks through
// /oauth/start, the (fake) Launchpad approval page and the callback of the testbed.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';

import { installGlobalGuard, startTestbed, testbedBinary } from './lib/testbed.mjs';

const kPlaywrightPackage = new URL('./node_modules/playwright-core/package.json', import.meta.url);
if (!existsSync(kPlaywrightPackage)) {
  throw new Error('playwright-core is not installed: run npm ci in tests/e2e');
}
const { chromium } = await import('playwright-core');

const kTestbed = testbedBinary();
const kChromium = '/usr/bin/chromium';
if (!existsSync(kChromium)) throw new Error(`no browser at ${kChromium}: run scripts/bootstrap`);

// ctest allows 180 s; the guard ends everything well before, the browser included.
installGlobalGuard(150_000);
const kTestTimeout = { timeout: 40_000 };
const kNavigationMs = 15_000;

const kAccountID = 310487265;
const kAccountName = 'Kestrel Works';
const kExpiresIn = 1209600;

let profileDir;
let context;

before(
  async () => {
    profileDir = mkdtempSync(join(tmpdir(), 'quillmere-chromium-'));
    // A persistent context is Playwright's way of running with a fresh --user-data-dir.
    context = await chromium.launchPersistentContext(profileDir, {
      executablePath: kChromium,
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
      timeout: 30_000,
    });
    context.setDefaultTimeout(kNavigationMs);
  },
  { timeout: 45_000 },
);

after(async () => {
  await context?.close().catch(() => {});
  if (profileDir) rmSync(profileDir, { recursive: true, force: true });
});

// Runs fn with a fresh testbed and page, and always disposes of both.
async function withTestbed(fn) {
  const testbed = await startTestbed(kTestbed);
  const page = await context.newPage();
  try {
    await fn(testbed, page);
  } catch (error) {
    error.message += `\n--- testbed stderr ---\n${testbed.log()}`;
    throw error;
  } finally {
    await page.close().catch(() => {});
    await testbed.dispose();
  }
}

async function paragraphs(page) {
  return (await page.locator('p').allTextContents()).map((text) => text.trim());
}

test('a person connects the account in the browser', kTestTimeout, async () => {
  await withTestbed(async (testbed, page) => {
    const { service, authorization } = testbed.urls;
    const startedAt = Math.floor(Date.now() / 1000);

    await page.goto(`${service}/oauth/start`);
    assert.ok(
      page.url().startsWith(`${authorization}/authorization/new?`),
      `not at the approval page: ${page.url()}`,
    );
    await page.getByRole('button', { name: 'Approve' }).click();
    await page.waitForURL(`${service}/oauth/callback?**`);

    assert.equal((await page.locator('h1').textContent()).trim(), 'Basecamp connected');
    assert.deepEqual(await paragraphs(page), [
      `Account: ${kAccountName} (${kAccountID})`,
      'You can close this tab.',
    ]);

    const health = await (await fetch(`${service}/health`)).json();
    assert.equal(health.connected, true);
    assert.equal(health.account, kAccountName);

    assert.equal(statSync(testbed.tokenFile).mode & 0o777, 0o600);
    assert.equal(statSync(dirname(testbed.tokenFile)).mode & 0o777, 0o700);
    const text = readFileSync(testbed.tokenFile, 'utf8');
    assert.equal(text.split('\n').length, 7, text);
    const record = JSON.parse(text);
    assert.deepEqual(Object.keys(record), [
      'access_token',
      'refresh_token',
      'expires_at',
      'account_id',
      'account_name',
    ]);
    assert.match(record.access_token, /^fake-access-\d+$/);
    assert.match(record.refresh_token, /^fake-refresh-\d+$/);
    assert.equal(record.account_id, kAccountID);
    assert.equal(record.account_name, kAccountName);
    const finishedAt = Math.floor(Date.now() / 1000);
    assert.ok(
      record.expires_at >= startedAt + kExpiresIn && record.expires_at <= finishedAt + kExpiresIn,
      `expires_at ${record.expires_at} not ${kExpiresIn} s after the approval`,
    );
  });
});

test('approving an authorization that a later start replaced is refused', kTestTimeout, async () => {
  await withTestbed(async (testbed, page) => {
    const { service } = testbed.urls;
    await page.goto(`${service}/oauth/start`);
    const later = await context.newPage();
    try {
      await later.goto(`${service}/oauth/start`);

      await page.getByRole('button', { name: 'Approve' }).click();
      await page.waitForURL(`${service}/oauth/callback?**`);
      assert.equal((await page.locator('body').innerText()).trim(), 'OAuth state mismatch');
      const health = await (await fetch(`${service}/health`)).json();
      assert.equal(health.connected, false);

      await later.getByRole('button', { name: 'Approve' }).click();
      await later.waitForURL(`${service}/oauth/callback?**`);
      assert.equal((await later.locator('h1').textContent()).trim(), 'Basecamp connected');
    } finally {
      await later.close().catch(() => {});
    }
  });
});
