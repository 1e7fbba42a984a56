// One diagram's thumbnail with Playwright, written as an operator would script it: the peer that
// scripts/benchmark.sh times the tool against.
//   node one-diagram.mjs ADDRESS PATH NAME   (writes PATH + NAME + ".png")
// The browser is $BROWSER (chromium or chromium-headless-shell) as found on PATH; the login is
// $PEER_USER (default tessel) and $PEER_PASS.
import { chromium } from 'playwright-core';
import { accessSync, constants } from 'node:fs';
import { join } from 'node:path';

const [address, path, name] = process.argv.slice(2);
const user = process.env.PEER_USER ?? 'tessel';
const pass = process.env.PEER_PASS ?? '';

function onPath(command) {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    try {
      accessSync(join(dir, command), constants.X_OK);
      return join(dir, command);
    } catch {}
  }
  throw new Error(`${command} not found on PATH`);
}

const view = `${address}/tessel/view?name=${encodeURIComponent(name)}&showFullscreen&showCompact&noBorder`;
const login = `${address}/authentication/login`;
const browser = await chromium.launch({
  executablePath: onPath(process.env.BROWSER ?? 'chromium'),
  // Chromium refuses to start as root with its sandbox.
  chromiumSandbox: process.getuid() !== 0,
});
try {
  const page = await browser.newPage();
  const loaded = () =>
    page.waitForEvent('console', { predicate: (m) => m.text() === `[Tessel] Diagram View loaded - ${name}`, timeout: 15000 });
  let notice = loaded();
  await page.goto(view);
  if (page.url().startsWith(login)) {
    notice.catch(() => {});
    await page.fill('input[id^=form_login_username]', user);
    await page.fill('input[id^=form_login_password]', pass);
    await Promise.all([
      page.waitForResponse((r) => r.url().startsWith(login) && r.request().method() === 'POST'),
      page.click('input[id^=form_login_btn_submit]'),
    ]);
    // The front end shows the page it was sent to inside its own frame: open the view again.
    notice = loaded();
    await page.goto(view);
  }
  await notice;
  const box = await page.locator('svg').first().boundingBox();
  await page.setViewportSize({ width: Math.ceil(box.width), height: Math.ceil(box.height) });
  await page.screenshot({ path: `${path}${name}.png` });
} finally {
  await browser.close();
}
