// The catalogue browser in Debian's Chromium, driven by Playwright, against the real binary and the test
// database: load, list, page, filter, preview, seek, the token flow, a scan and a delete; axe-core on the views;
// screenshots into the build directory.
//
//   node catalogue_test.mjs --binary BUILD/velk --source PROJECT --out BUILD/screenshots
// Needs VELK_TEST_DB_DIR (the private MariaDB that CTest starts). Exit status 77: port 3000 is taken.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.log('playwright-core is not installed: run `npm ci --prefix tests/browser` (./test.sh does)');
  process.exit(1);
}

const here = path.dirname(fileURLToPath(import.meta.url));
const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, arg, i, all) =>
  arg.startsWith('--') ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs, []));
const token = 'br0wser-token';
const origin = 'http://127.0.0.1:3000';
const bulkCount = 1200;  // more than two of the page's fetches (500 each)

const failures = [];
const skipped = [];
let velk = null;
let browser = null;
let velkOutput = '';

function fail(message) {
  throw new Error(message);
}

function expect(condition, message) {
  if (!condition) fail(message);
}

async function check(name, body) {
  const started = Date.now();
  try {
    await body();
    console.log(`ok    ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    failures.push(name);
    console.log(`FAIL  ${name}: ${e.message}`);
  }
}

function skip(name, why) {
  skipped.push(name);
  console.log(`skip  ${name}: ${why}`);
}

function portTaken(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

function chromiumPath() {
  if (process.env.VELK_CHROMIUM) return process.env.VELK_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  return null;
}

function database() {
  const dir = process.env.VELK_TEST_DB_DIR;
  if (!dir) fail('VELK_TEST_DB_DIR is not set: run this test through ctest');
  const read = (name) => fs.readFileSync(path.join(dir, name), 'utf8').trim();
  return { port: read('port'), password: read('password'), socket: read('socket') };
}

function sql(db, statement) {
  const run = spawnSync('mariadb', ['--no-defaults', '--protocol=socket', `--socket=${db.socket}`, '-uroot', '-N', '-e',
    statement], { encoding: 'utf8' });
  if (run.status !== 0) fail(`SQL failed: ${run.stderr}`);
  return run.stdout;
}

// The tree a storage is made of through the page: one file of each kind, a large text, a binary, a hidden file.
function makeTree() {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-browser-'));
  const media = path.join(base, 'media');
  const put = (relative, bytes) => {
    fs.mkdirSync(path.dirname(path.join(media, relative)), { recursive: true });
    fs.writeFileSync(path.join(media, relative), bytes);
  };
  put('photos/photo.png', fs.readFileSync(path.join(here, 'fixtures', 'photo.png')));
  put('clips/clip.webm', fs.readFileSync(path.join(here, 'fixtures', 'clip.webm')));
  put('notes/readme.txt', 'velk reads only the start of a long text.\n'.repeat(3000));
  put('other/blob.bin', Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7 + 1) % 256)));
  put('.hidden', 'not catalogued');
  fs.mkdirSync(path.join(base, 'bulk'));
  return { base, media: `${media}/` };
}

function velkEnv(db, tree, extra = {}) {
  return {
    ...process.env, VELK_DB_HOST: '127.0.0.1', VELK_DB_PORT: db.port, VELK_DB_USER: 'velk',
    VELK_DB_PASSWORD: db.password, VELK_API_TOKEN: token, VELK_STORAGE_ROOTS: tree.base,
    VELK_CACHE_DIR: path.join(tree.base, 'cache'), VELK_MEDIA_WORKERS: '2',
    // The scan's figures are checked: a watcher would have catalogued the files before it.
    VELK_WATCH: '0', ...extra,
  };
}

function startVelk(db, tree, extra = {}) {
  return new Promise((resolve, reject) => {
    velkOutput = '';
    velk = spawn(args.binary, [], { cwd: args.source, env: velkEnv(db, tree, extra), stdio: ['ignore', 'pipe', 'pipe'] });
    const timer = setTimeout(() => reject(new Error(`velk did not listen within 30 s:\n${velkOutput}`)), 30000);
    const collect = (chunk) => {
      velkOutput += chunk;
      if (velkOutput.includes('[velk] listening on :3000')) {
        clearTimeout(timer);
        resolve();
      }
    };
    velk.stdout.on('data', collect);
    velk.stderr.on('data', collect);
    velk.once('exit', (code) => { clearTimeout(timer); reject(new Error(`velk exited (${code}):\n${velkOutput}`)); });
  });
}

async function stopVelk() {
  if (!velk || velk.exitCode !== null) return;
  velk.removeAllListeners('exit');
  const exited = new Promise((resolve) => velk.once('exit', resolve));
  velk.kill('SIGTERM');
  await exited;
}

async function axeCheck(page, view) {
  const source = fs.readFileSync(path.join(here, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
  await page.evaluate(source);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const serious = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  expect(serious.length === 0, `${view}: ${serious.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) =>
    n.target.join(' ')).join(', ')}`).join('; ')}`);
}

const fileButtons = (page) => page.locator('#file-view .file');

// The number of records the page holds for the current view, as its summary says ("N files, more below.").
async function listedCount(page) {
  const text = await page.locator('#files-summary').innerText();
  const match = /^(\d+) file/.exec(text);
  return match ? Number(match[1]) : 0;
}

async function waitForListed(page, count) {
  await page.waitForFunction((n) => {
    const match = /^(\d+) file/.exec(document.getElementById('files-summary').textContent);
    return match && Number(match[1]) === n;
  }, count, { timeout: 15000 }).catch(async () => fail(`expected ${count} records, saw ${await listedCount(page)}`));
}

async function message(page) {
  await page.locator('#message').waitFor({ state: 'visible' });
  return page.locator('#message').innerText();
}

async function waitForMessage(page, text) {
  await page.waitForFunction((t) => document.getElementById('message').textContent.includes(t), text,
    { timeout: 10000 }).catch(async () => fail(`message "${await message(page)}" lacks "${text}"`));
}

// Opens `folder` ("a/b/" or "" for the top) of the chosen storage through the breadcrumbs and folder buttons.
async function openFolder(page, folder) {
  const top = page.locator('#breadcrumbs .crumb').first();
  if (await top.count()) await top.click();
  await page.waitForFunction(() => document.querySelectorAll('#breadcrumbs li').length === 1, null, { timeout: 10000 });
  let path = '';
  for (const part of folder.split('/').filter(Boolean)) {
    path += `${part}/`;
    await page.locator(`#folder-list .folder[data-path="${path}"]`).click({ timeout: 10000 });
    await page.locator('#breadcrumbs [aria-current]', { hasText: part }).waitFor({ timeout: 10000 })
      .catch(() => fail(`folder ${path} not opened`));
  }
}

async function setView(page, mode) {
  await page.click(`#view-switch button[data-mode="${mode}"]`);
  await page.waitForFunction((m) => document.getElementById('file-view').dataset.mode === m, mode);
}

async function main() {
  if (await portTaken(3000)) {
    console.log('port 3000 is in use by another program; this test needs it free');
    return 77;
  }
  const executable = chromiumPath();
  expect(executable, 'chromium not found on PATH (install the Debian package chromium, or set VELK_CHROMIUM)');
  const out = args.out ?? path.join(os.tmpdir(), 'velk-screenshots');
  fs.mkdirSync(out, { recursive: true });
  const db = database();
  // Every table of the service, so that nothing of an earlier run (facts, states, users) meets this run's records.
  sql(db, 'DROP TABLE IF EXISTS velk.files, velk.storages, velk.file_media, velk.file_states, velk.storage_states, ' +
    'velk.file_name_grams, velk.users, velk.sessions, velk.login_failures, velk.shares, velk.idempotency_keys');
  const tree = makeTree();
  try {
    await startVelk(db, tree);
    // A storage of 1,200 records in one folder, for paging and the on-screen rendering, types cycling 0..3, and
    // 20 in a second folder; none exists on disk.
    const rows = Array.from({ length: bulkCount }, (_, i) =>
      `(NOW(), NOW(), 1, 'many/item-${String(i).padStart(4, '0')}.txt', ${i % 4})`);
    for (let i = 0; i < 20; i++) rows.push(`(NOW(), NOW(), 1, 'few/other-${i}.txt', 0)`);
    sql(db, `INSERT INTO velk.storages (created_at, updated_at, absolute_path) VALUES (NOW(), NOW(), '${tree.base}/bulk/');
             INSERT INTO velk.files (created_at, updated_at, storage_id, relative_path, file_type) VALUES ${rows.join(',')}`);

    // What the service offers beyond the plain listing decides which checks can run.
    const offers = async (target) => (await fetch(`${origin}${target}`)).status === 200;
    const searching = (await (await fetch(`${origin}/api/v1/files?limit=5&q=other-1`)).json()).length === 5 &&
      (await (await fetch(`${origin}/api/v1/files?q=other-19`)).json()).length === 1;
    const facts = await offers('/api/v1/files/1/media');

    browser = await chromium.launch({
      executablePath: executable,
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
    });
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    const foreign = [];
    const pageErrors = [];
    const watch = (p) => {
      p.on('request', (r) => { if (!r.url().startsWith(origin) && !r.url().startsWith('data:')) foreign.push(r.url()); });
      p.on('pageerror', (e) => pageErrors.push(e.message));
      p.on('dialog', (d) => d.accept());
    };
    watch(page);

    await check('load: storages, the top folder\'s subfolders, the roots offered', async () => {
      await page.goto(`${origin}/`);
      await page.locator('#storage-list .storage').first().waitFor();
      expect(await page.locator('#storage-list .storage').count() === 1, 'one storage listed');
      expect(await page.locator('#edit-form').isHidden(), 'no edit form before a file is chosen');
      await page.locator('#folder-list .folder[data-path="many/"]', { hasText: '1200 files' }).waitFor();
      await page.locator('#folder-list .folder[data-path="few/"]', { hasText: '20 files' }).waitFor();
      await page.locator('#storage-roots', { hasText: tree.base }).waitFor();
      await page.screenshot({ path: path.join(out, 'catalogue-desktop.png') });
    });

    await check('accessibility: desktop grid', () => axeCheck(page, 'desktop'));

    await check('folders: 1,200 records, fetched in pages, only those on screen in the document', async () => {
      const afters = [];
      const listen = (r) => { if (r.url().includes('/api/v1/files?') && r.url().includes('after=')) afters.push(r.url()); };
      page.on('request', listen);
      await openFolder(page, 'many/');
      await setView(page, 'list');
      await page.waitForFunction(() => document.getElementById('files-summary').textContent.includes('more below'),
        null, { timeout: 10000 });
      for (let i = 0; i < 40 && (await listedCount(page)) < bulkCount; i++) {
        await page.locator('#file-view').evaluate((v) => { v.scrollTop = v.scrollHeight; });
        await page.waitForTimeout(100);
      }
      page.off('request', listen);
      await waitForListed(page, bulkCount);
      await page.locator('#file-view').evaluate((v) => { v.scrollTop = v.scrollHeight; });
      expect(afters.length === 2, `pages fetched with after=: ${afters.length}`);
      const inDocument = await fileButtons(page).count();
      expect(inDocument > 0 && inDocument < 100, `${inDocument} records in the document`);
      await page.locator('#file-view .file', { hasText: 'item-1199.txt' }).waitFor({ timeout: 10000 })
        .catch(async () => fail(`the last record is not on screen: ${await fileButtons(page).allInnerTexts()} ${
          await page.locator('#file-view').evaluate((v) => JSON.stringify({ top: v.scrollTop, height: v.scrollHeight,
            client: v.clientHeight, canvas: v.firstChild.style.height, nodes: v.firstChild.children.length,
            mode: v.dataset.mode }))}`));
      await setView(page, 'grid');
      const cells = await fileButtons(page).count();
      expect(cells > 0 && cells < 200, `${cells} grid cells in the document`);
    });

    await check('keyboard: a file is chosen with Tab and Enter, then Arrow keys step', async () => {
      await openFolder(page, 'few/');
      await setView(page, 'list');
      await page.locator('#file-view .file').first().waitFor();
      await page.locator('#file-view .file').first().focus();
      await page.keyboard.press('Enter');
      await page.locator('#edit-form').waitFor({ state: 'visible' });
      const first = await page.locator('#preview-body .preview-path').innerText();
      await page.locator('#preview-heading').click();
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction((was) => document.querySelector('#preview-body .preview-path')?.textContent !== was,
        first, { timeout: 10000 });
      await page.keyboard.press('ArrowLeft');
      await page.locator('#preview-body .preview-path', { hasText: first }).waitFor();
    });

    await check('errors: a missing file\'s reason is shown, in view', async () => {
      await page.locator('#file-view .file', { hasText: 'other-1.txt' }).first().click();
      await waitForMessage(page, '500: Error reading file: open');
      await waitForMessage(page, 'few/other-1.txt: no such file or directory');
      const box = await page.locator('#message').boundingBox();
      expect(box && box.y >= 0 && box.y + box.height <= 860, `message at ${JSON.stringify(box)}`);
    });

    await check('filters: type, and search when the listing offers it', async () => {
      await openFolder(page, 'many/');
      await page.selectOption('#filter-type', '1');
      await waitForListed(page, bulkCount / 4);
      const icons = await page.locator('#file-view .file img').evaluateAll((n) => n.map((i) => i.getAttribute('src')));
      expect(icons.length > 0 && icons.every((s) => s === '/icons/image.svg'), 'only image icons');
      await page.selectOption('#filter-type', '');
      if (searching) {
        await openFolder(page, '');
        await page.fill('#search', 'OTHER-1');
        // other-1 and other-10 … other-19
        await waitForListed(page, 11);
        await page.fill('#search', '');
        await page.locator('#folder-list .folder').first().waitFor();
      } else {
        skipped.push('search');
        console.log('note: the listing has no q= here, search not checked');
      }
    });

    await check('token flow: 401 shown without the token, success with it', async () => {
      await page.fill('#storage-path', tree.media);
      await page.click('#storage-form button[type="submit"]');
      await waitForMessage(page, '401: missing or invalid bearer token');
      expect(await page.locator('#message').getAttribute('role') === 'alert', 'the error is an alert');
      await page.fill('#token', token);
      await page.click('#token-form button[type="submit"]');
      await page.click('#storage-form button[type="submit"]');
      await waitForMessage(page, `added: ${tree.media}`);
      await page.locator('#storage-list .storage[aria-pressed="true"]', { hasText: tree.media }).waitFor();
      expect(await page.evaluate(() => sessionStorage.getItem('velk.token')) === token, 'token in sessionStorage');
    });

    await check('scan: the result shown, the folders listed', async () => {
      await page.click('#scan');
      await waitForMessage(page, 'Scan finished: 4 added, 0 already catalogued, 0 skipped');
      for (const folder of ['clips/', 'notes/', 'other/', 'photos/']) {
        await page.locator(`#folder-list .folder[data-path="${folder}"]`).waitFor();
      }
    });

    const choose = async (relative) => {
      await openFolder(page, relative.slice(0, relative.lastIndexOf('/') + 1));
      await page.locator('#file-view .file', { hasText: relative.slice(relative.lastIndexOf('/') + 1) }).first().click();
      await page.locator('#preview-body .preview-path', { hasText: relative }).waitFor();
    };

    await check('grid: an image\'s thumbnail, or its icon where there is none', async () => {
      await setView(page, 'grid');
      await openFolder(page, 'photos/');
      const cell = page.locator('#file-view .file', { hasText: 'photo.png' });
      await cell.waitFor();
      await page.waitForFunction(() => {
        const img = document.querySelector('#file-view .file img');
        return img && img.complete && (img.classList.contains('fallback') || img.naturalWidth > 0);
      }, null, { timeout: 15000 });
      const shown = await cell.locator('img').evaluate((img) => ({ thumb: img.classList.contains('thumb'),
        width: img.naturalWidth, src: img.getAttribute('src') }));
      if (facts) expect(shown.thumb && shown.width > 0, `thumbnail ${JSON.stringify(shown)}`);
      await page.screenshot({ path: path.join(out, 'catalogue-grid.png') });
    });

    await check('preview: an image is decoded, its facts shown', async () => {
      await choose('photos/photo.png');
      await page.waitForFunction(() => document.getElementById('preview-image')?.complete, null, { timeout: 10000 });
      const width = await page.locator('#preview-image').evaluate((img) => img.naturalWidth);
      expect(width === 64, `natural width ${width}`);
      if (facts) {
        await page.waitForFunction(() => /Dimensions64 × \d+/.test(document.getElementById('preview-facts')?.textContent ?? ''),
          null, { timeout: 20000 }).catch(async () =>
          fail(`facts: ${await page.locator('#preview-facts').innerText().catch(() => 'none')}`));
      } else {
        skipped.push('media facts');
      }
      await page.screenshot({ path: path.join(out, 'catalogue-image.png') });
    });

    await check('preview: a video seeks to its middle', async () => {
      const statuses = [];
      const listen = (r) => { if (r.url().endsWith('/file')) statuses.push(r.status()); };
      page.on('response', listen);
      await choose('clips/clip.webm');
      const video = page.locator('#preview-video');
      await page.waitForFunction(() => document.getElementById('preview-video')?.readyState >= 1, null, { timeout: 10000 });
      const moved = await video.evaluate((v) => new Promise((resolve, reject) => {
        const middle = v.duration / 2;
        v.addEventListener('seeked', () => resolve({ middle, now: v.currentTime }), { once: true });
        v.addEventListener('error', () => reject(new Error(`media error ${v.error?.code}`)), { once: true });
        v.currentTime = middle;
      }));
      page.off('response', listen);
      expect(statuses.includes(206), `raw replies: ${statuses.join(', ')}`);
      expect(moved.middle > 2 && Math.abs(moved.now - moved.middle) < 0.6, `currentTime ${moved.now} of ${moved.middle}`);
      expect(await page.locator('#preview-full-screen').count() === 1, 'a full-screen button');
      await page.screenshot({ path: path.join(out, 'catalogue-video.png') });
    });

    await check('preview: a text shows its first 64 KiB', async () => {
      let range = null;
      const listen = (r) => { if (r.url().endsWith('/file')) range = r.headers().range ?? null; };
      page.on('request', listen);
      await choose('notes/readme.txt');
      await page.locator('#preview-text').waitFor();
      page.off('request', listen);
      const text = await page.locator('#preview-text').textContent();
      expect(text.length === 65536, `text length ${text.length}`);
      expect(range === 'bytes=0-65535', `Range sent: ${range}`);
    });

    await check('preview: other content is a download link', async () => {
      await choose('other/blob.bin');
      await page.locator('#preview-body', { hasText: 'No preview' }).waitFor();
      const href = await page.locator('#preview-body a.download').getAttribute('href');
      expect(/\/api\/v1\/files\/\d+\/file\?download=1$/.test(href), `href ${href}`);
    });

    await check('edit: rename a record\'s path, change a record\'s type', async () => {
      await setView(page, 'list');
      // The file was moved on disk; its record follows.
      fs.renameSync(path.join(tree.media, 'other/blob.bin'), path.join(tree.media, 'other/renamed.bin'));
      await choose('other/blob.bin');
      await page.fill('#edit-path', 'other/renamed.bin');
      await page.click('#edit-form button[type="submit"]');
      await waitForMessage(page, 'saved');
      await page.locator('#file-view .file', { hasText: 'renamed.bin' }).waitFor();
      expect(await page.locator('#file-view .file', { hasText: 'blob.bin' }).count() === 0, 'old path gone');

      await choose('photos/photo.png');
      const id = await page.locator('#file-view .file[aria-current]').getAttribute('data-id');
      await page.selectOption('#edit-type', '0');
      await page.click('#edit-form button[type="submit"]');
      await waitForMessage(page, `Record ${id} saved`);
      const icon = await page.locator('#file-view .file', { hasText: 'photo.png' }).locator('img').first().getAttribute('src');
      expect(icon === '/icons/text.svg', `icon ${icon}`);
    });

    await check('delete: a record goes after the confirmation', async () => {
      await choose('notes/readme.txt');
      const id = await page.locator('#file-view .file[aria-current]').getAttribute('data-id');
      await page.click('#delete');
      await waitForMessage(page, `Record ${id} deleted`);
      expect(await page.locator(`#file-view .file[data-id="${id}"]`).count() === 0, 'row removed');
      expect((await fetch(`${origin}/api/v1/files/${id}`)).status === 404, 'the record is gone');
    });

    await check('live: a record added meanwhile shows up without a reload', async () => {
      await page.locator('#storage-list .storage', { hasText: `${tree.base}/bulk/` }).click();
      await openFolder(page, 'few/');
      sql(db, `INSERT INTO velk.files (created_at, updated_at, storage_id, relative_path, file_type)
               VALUES (NOW(), NOW(), 1, 'few/arrived.txt', 0)`);
      await waitForListed(page, 21);
      await page.locator('#file-view').evaluate((v) => { v.scrollTop = v.scrollHeight; });
      await page.locator('#file-view .file', { hasText: 'arrived.txt' }).waitFor({ timeout: 5000 });
    });

    await check('narrow screen: usable at 360 px', async () => {
      const phone = await browser.newPage({ viewport: { width: 360, height: 740 } });
      watch(phone);
      await phone.goto(`${origin}/`);
      await phone.locator('#folder-list .folder').first().waitFor();
      const width = await phone.evaluate(() => document.documentElement.scrollWidth);
      expect(width <= 360, `page is ${width} px wide`);
      await phone.screenshot({ path: path.join(out, 'catalogue-360.png'), fullPage: false });
      await axeCheck(phone, '360 px');
      await phone.locator('#storage-list .storage', { hasText: tree.media }).click();
      await phone.locator('#folder-list .folder[data-path="clips/"]').click();
      await phone.locator('#file-view .file', { hasText: 'clip.webm' }).click();
      await phone.locator('#preview-video').waitFor();
      await phone.waitForFunction(() => document.getElementById('preview-video').readyState >= 2, null, { timeout: 10000 });
      const box = await phone.locator('#preview-video').boundingBox();
      expect(box && box.y >= 0 && box.y < 740 && box.width <= 360, `video at ${JSON.stringify(box)}`);
      await phone.screenshot({ path: path.join(out, 'catalogue-360-preview.png') });
      await phone.close();
    });


    await check('accounts: sign in, share a folder, open the link in a fresh browser, sign out', async () => {
      await stopVelk();
      const password = 'a long enough passphrase';
      const added = spawnSync(args.binary, ['user', 'add', 'admin', '--role', 'admin'], { cwd: args.source,
        env: velkEnv(db, tree), input: `${password}\n`, encoding: 'utf8' });
      expect(added.status === 0, `velk user add: ${added.status} ${added.stderr}`);
      await startVelk(db, tree, { VELK_AUTH: 'users' });
      const signedIn = await browser.newContext({ viewport: { width: 1280, height: 860 } });
      const admin = await signedIn.newPage();
      watch(admin);
      await admin.goto(`${origin}/`);
      await admin.locator('#signin-dialog[open]').waitFor();
      await admin.fill('#signin-name', 'admin');
      await admin.fill('#signin-password', 'not the passphrase');
      await admin.click('#signin-form button[type="submit"]');
      await admin.locator('#signin-error', { hasText: 'Wrong name or password.' }).waitFor();
      await admin.fill('#signin-password', password);
      await admin.click('#signin-form button[type="submit"]');
      await admin.locator('#session-name', { hasText: 'Signed in as admin' }).waitFor();
      expect(await admin.locator('#signin-dialog[open]').count() === 0, 'the sign-in dialog closed');
      await admin.locator('#storage-list .storage', { hasText: tree.media }).click();
      await admin.locator('#folder-list .folder[data-path="photos/"]').click();
      await admin.locator('#file-view .file', { hasText: 'photo.png' }).waitFor();
      await admin.click('#share-folder');
      await admin.click('#share-form button[type="submit"]');
      await admin.locator('#share-result').waitFor();
      const link = await admin.inputValue('#share-link');
      expect(/^http:\/\/127\.0\.0\.1:3000\/s\/[A-Za-z0-9_-]+$/.test(link), `link ${link}`);
      await admin.click('#share-close');

      const stranger = await browser.newContext({ viewport: { width: 1280, height: 860 } });
      const guest = await stranger.newPage();
      watch(guest);
      await guest.goto(link);
      await guest.locator('#file-view .file', { hasText: 'photo.png' }).waitFor();
      await waitForListed(guest, 1);
      expect(await guest.locator('.storages').isHidden(), 'no storages in a share');
      expect(await guest.locator('#signin-dialog[open]').count() === 0, 'no sign-in asked for');
      await guest.locator('#file-view .file', { hasText: 'photo.png' }).click();
      // Its record was made a text earlier on: the preview reads its head through the share.
      await guest.locator('#preview-body .preview-path', { hasText: 'photos/photo.png' }).waitFor();
      const download = await guest.locator('#preview-body a.download').getAttribute('href');
      expect(download.endsWith(`&share=${link.slice(link.lastIndexOf('/') + 1)}`), `download ${download}`);
      expect(await guest.locator('#edit-form').isHidden(), 'no edit form in a share');
      const token = link.slice(link.lastIndexOf('/') + 1);
      const outside = await guest.evaluate(async (t) => (await fetch(`/api/v1/storages?share=${t}`)).status, token);
      expect(outside === 401 || outside === 404, `the storages route with the share: ${outside}`);
      await stranger.close();

      await admin.click('#sign-out');
      await waitForMessage(admin, 'Signed out.');
      await admin.reload();
      await admin.locator('#signin-dialog[open]').waitFor();
      await signedIn.close();
    });

    await check('no request to another host, no script error', async () => {
      expect(foreign.length === 0, `requests: ${foreign.join(', ')}`);
      expect(pageErrors.length === 0, `errors: ${pageErrors.join('; ')}`);
    });
  } finally {
    if (browser) await browser.close().catch(() => {});
    await stopVelk();
    fs.rmSync(tree.base, { recursive: true, force: true });
  }
  console.log(`screenshots in ${out}`);
  if (skipped.length) console.log(`${skipped.length} check(s) skipped: ${skipped.join('; ')}`);
  if (failures.length) {
    console.log(`${failures.length} check(s) failed: ${failures.join('; ')}`);
    console.log(`velk's output:\n${velkOutput.split('\n').slice(-40).join('\n')}`);
    return 1;
  }
  return 0;
}

main().then((code) => process.exit(code), (e) => {
  console.log(`FAIL  ${e.stack ?? e}`);
  if (velk && velk.exitCode === null) velk.kill('SIGTERM');
  if (browser) browser.close().catch(() => {});
  process.exit(1);
});
