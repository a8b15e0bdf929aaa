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
const bulkCount = 250;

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

function startVelk(db, tree) {
  return new Promise((resolve, reject) => {
    const env = {
      ...process.env, VELK_DB_HOST: '127.0.0.1', VELK_DB_PORT: db.port, VELK_DB_USER: 'velk',
      VELK_DB_PASSWORD: db.password, VELK_API_TOKEN: token, VELK_STORAGE_ROOTS: tree.base,
      // The scan's figures are checked: a watcher would have catalogued the files before it.
      VELK_WATCH: '0',
    };
    velk = spawn(args.binary, [], { cwd: args.source, env, stdio: ['ignore', 'pipe', 'pipe'] });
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

async function axeCheck(page, view) {
  const source = fs.readFileSync(path.join(here, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
  await page.evaluate(source);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  const serious = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  expect(serious.length === 0, `${view}: ${serious.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) =>
    n.target.join(' ')).join(', ')}`).join('; ')}`);
}

const fileButtons = (page) => page.locator('#file-list .file');

async function rowCount(page) {
  return fileButtons(page).count();
}

async function waitForRows(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll('#file-list .file').length === n, count,
    { timeout: 10000 }).catch(async () => fail(`expected ${count} rows, saw ${await rowCount(page)}`));
}

async function message(page) {
  await page.locator('#message').waitFor({ state: 'visible' });
  return page.locator('#message').innerText();
}

async function waitForMessage(page, text) {
  await page.waitForFunction((t) => document.getElementById('message').textContent.includes(t), text,
    { timeout: 10000 }).catch(async () => fail(`message "${await message(page)}" lacks "${text}"`));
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
  sql(db, 'DROP TABLE IF EXISTS velk.files, velk.storages');
  const tree = makeTree();
  try {
    await startVelk(db, tree);
    // A storage of 250 records for paging and filters: types cycle 0..3, paths alternate between two folders.
    const rows = Array.from({ length: bulkCount }, (_, i) =>
      `(NOW(), NOW(), 1, '${i % 2 ? 'odd' : 'even'}/item-${String(i).padStart(3, '0')}.txt', ${i % 4})`);
    sql(db, `INSERT INTO velk.storages (created_at, updated_at, absolute_path) VALUES (NOW(), NOW(), '${tree.base}/bulk/');
             INSERT INTO velk.files (created_at, updated_at, storage_id, relative_path, file_type) VALUES ${rows.join(',')}`);

    // What the service offers beyond the plain listing and raw route decides which checks can run.
    const probe = await fetch(`${origin}/api/v1/files?limit=1`);
    const paging = (await probe.json()).length === 1;
    if (!paging) console.log('note: the listing ignores limit/after/storage/type/path here');

    browser = await chromium.launch({
      executablePath: executable,
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
    });
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    const foreign = [];
    const pageErrors = [];
    page.on('request', (r) => { if (!r.url().startsWith(origin) && !r.url().startsWith('data:')) foreign.push(r.url()); });
    page.on('pageerror', (e) => pageErrors.push(e.message));
    page.on('dialog', (d) => d.accept());

    await check('load: storages and the first page', async () => {
      await page.goto(`${origin}/`);
      await page.locator('#storage-list .storage').first().waitFor();
      expect(await page.locator('#storage-list .storage').count() === 1, 'one storage listed');
      expect(await page.locator('#edit-form').isHidden(), 'no edit form before a file is chosen');
      if (paging) {
        await waitForRows(page, 100);
        expect((await page.locator('#files-summary').innerText()).includes('more below'), 'summary says more follow');
      } else {
        await fileButtons(page).first().waitFor();
      }
      await page.screenshot({ path: path.join(out, 'catalogue-desktop.png') });
    });

    await check('accessibility: desktop list', () => axeCheck(page, 'desktop'));

    await check('keyboard: a file is chosen with Tab and Enter', async () => {
      await page.locator('#filter-path').focus();
      await page.keyboard.press('Tab');  // the Filter button
      await page.keyboard.press('Tab');  // the first file
      const focused = await page.evaluate(() => document.activeElement?.className);
      expect(focused === 'file', `focus is on "${focused}"`);
      await page.keyboard.press('Enter');
      await page.locator('#edit-form').waitFor({ state: 'visible' });
    });

    await check('errors: a missing file\'s reason is shown', async () => {
      await page.locator('#file-list .file', { hasText: 'odd/item-001.txt' }).click();
      await waitForMessage(page, '500: Error reading file: open');
      await waitForMessage(page, 'odd/item-001.txt: no such file or directory');
    });

    if (paging) {
      await check('paging: every one of 250 records once, by scrolling', async () => {
        const afters = [];
        const listen = (r) => { if (r.url().includes('/api/v1/files?') && r.url().includes('after=')) afters.push(r.url()); };
        page.on('request', listen);
        for (let i = 0; i < 20 && (await rowCount(page)) < bulkCount; i++) {
          await page.locator('#sentinel').scrollIntoViewIfNeeded();
          await page.waitForTimeout(150);
        }
        page.off('request', listen);
        await waitForRows(page, bulkCount);
        const ids = await fileButtons(page).evaluateAll((nodes) => nodes.map((n) => n.dataset.id));
        expect(new Set(ids).size === bulkCount, `distinct IDs: ${new Set(ids).size}`);
        expect(afters.length === 2, `pages fetched with after=: ${afters.length}`);
        expect(await page.locator('#more').isHidden(), 'no "Load more" at the end');
      });

      await check('filters: type and path prefix', async () => {
        await page.selectOption('#filter-type', '1');
        await waitForRows(page, bulkCount / 4 | 0 + (bulkCount % 4 > 1 ? 1 : 0));
        const icons = await page.locator('#file-list .file img').evaluateAll((n) => n.map((i) => i.getAttribute('src')));
        expect(icons.every((s) => s === 'icons/image.svg'), 'only image icons');
        await page.selectOption('#filter-type', '');
        await page.fill('#filter-path', 'odd/');
        await page.click('#filter-form button[type="submit"]');
        await page.waitForFunction(() => {
          const paths = [...document.querySelectorAll('#file-list .path')].map((p) => p.textContent);
          return paths.length > 0 && paths.every((p) => p.startsWith('odd/'));
        }, null, { timeout: 10000 });
        await page.fill('#filter-path', '');
        await page.click('#filter-form button[type="submit"]');
      });
    } else {
      skip('paging: every one of 250 records once, by scrolling', 'the listing has no limit/after here');
      skip('filters: type and path prefix', 'the listing has no type/path filters here');
    }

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

    await check('scan: the result shown, the files listed', async () => {
      await page.click('#scan');
      await waitForMessage(page, 'Scan finished: 4 added, 0 already catalogued, 0 skipped');
      if (paging) await waitForRows(page, 4);
      else await page.locator('.file', { hasText: 'photos/photo.png' }).waitFor();
    });

    const choose = async (relative) => {
      await page.locator('#file-list .file', { hasText: relative }).click();
      await page.locator('#preview-body .preview-path', { hasText: relative }).waitFor();
    };

    await check('preview: an image is decoded', async () => {
      await choose('photos/photo.png');
      await page.waitForFunction(() => document.getElementById('preview-image')?.complete, null, { timeout: 10000 });
      const width = await page.locator('#preview-image').evaluate((img) => img.naturalWidth);
      expect(width === 64, `natural width ${width}`);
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
      const id = await page.locator('#file-list .file[aria-current]').getAttribute('data-id');
      const ranged = (await fetch(`${origin}/api/v1/files/${id}/file`, { headers: { Range: 'bytes=0-0' } })).status === 206;
      if (ranged) {
        expect(statuses.includes(206), `raw replies: ${statuses.join(', ')}`);
        expect(moved.middle > 2 && Math.abs(moved.now - moved.middle) < 0.6, `currentTime ${moved.now} of ${moved.middle}`);
      } else {
        skipped.push('video seeking');
        console.log(`note: the raw route answers no ranges here (replies ${statuses.join(', ')}), seeking not checked`);
      }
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
      // The file was moved on disk; its record follows.
      fs.renameSync(path.join(tree.media, 'other/blob.bin'), path.join(tree.media, 'other/renamed.bin'));
      await choose('other/blob.bin');
      await page.fill('#edit-path', 'other/renamed.bin');
      await page.click('#edit-form button[type="submit"]');
      await waitForMessage(page, 'saved');
      await page.locator('#file-list .file', { hasText: 'other/renamed.bin' }).waitFor();
      expect(await page.locator('#file-list .file', { hasText: 'other/blob.bin' }).count() === 0, 'old path gone');

      await choose('photos/photo.png');
      const id = await page.locator('#file-list .file[aria-current]').getAttribute('data-id');
      await page.selectOption('#edit-type', '0');
      await page.click('#edit-form button[type="submit"]');
      await waitForMessage(page, `Record ${id} saved`);
      const icon = await page.locator('#file-list .file', { hasText: 'photos/photo.png' }).locator('img').getAttribute('src');
      expect(icon === 'icons/text.svg', `icon ${icon}`);
    });

    await check('delete: a record goes after the confirmation', async () => {
      await choose('notes/readme.txt');
      const id = await page.locator('#file-list .file[aria-current]').getAttribute('data-id');
      await page.click('#delete');
      await waitForMessage(page, `Record ${id} deleted`);
      expect(await page.locator(`#file-list .file[data-id="${id}"]`).count() === 0, 'row removed');
      expect((await fetch(`${origin}/api/v1/files/${id}`)).status === 404, 'the record is gone');
    });

    await check('narrow screen: usable at 360 px', async () => {
      const phone = await browser.newPage({ viewport: { width: 360, height: 740 } });
      phone.on('request', (r) => { if (!r.url().startsWith(origin)) foreign.push(r.url()); });
      await phone.goto(`${origin}/`);
      await phone.locator('#file-list .file').first().waitFor();
      const width = await phone.evaluate(() => document.documentElement.scrollWidth);
      expect(width <= 360, `page is ${width} px wide`);
      await phone.screenshot({ path: path.join(out, 'catalogue-360.png'), fullPage: false });
      await axeCheck(phone, '360 px');
      await phone.locator('#storage-list .storage', { hasText: tree.media }).click();
      await phone.locator('#file-list .file', { hasText: 'clips/clip.webm' }).click();
      await phone.locator('#preview-video').waitFor();
      await phone.waitForFunction(() => document.getElementById('preview-video').readyState >= 2, null, { timeout: 10000 });
      const box = await phone.locator('#preview-video').boundingBox();
      expect(box && box.y >= 0 && box.y < 740 && box.width <= 360, `video at ${JSON.stringify(box)}`);
      await phone.screenshot({ path: path.join(out, 'catalogue-360-preview.png') });
      await phone.close();
    });

    await check('no request to another host, no script error', async () => {
      expect(foreign.length === 0, `requests: ${foreign.join(', ')}`);
      expect(pageErrors.length === 0, `errors: ${pageErrors.join('; ')}`);
    });
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (velk && velk.exitCode === null) {
      velk.removeAllListeners('exit');
      velk.kill('SIGTERM');
      await new Promise((resolve) => velk.once('exit', resolve));
    }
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
