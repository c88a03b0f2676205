// The installed packages drive a real LibreOffice Impress: /usr/bin/polanvik
// finds the helper polanvik-libreoffice put in /usr/libexec, adopts the show
// with its count, and a LAN phone's next moves the show. Run by deb_test.sh
// once both packages are installed; exits non-zero with the reason otherwise.
import assert from 'node:assert/strict';
import path from 'node:path';
import { startPolanvik } from '../support/polanvik.mjs';
import { lanPhone, getJSON } from '../support/core_desk.mjs';
import { startImpress, missingPrerequisite } from '../support/impress/impress.mjs';

const missing = missingPrerequisite();
if (missing) {
  console.log(`deb_impress: SKIP: ${missing}`);
  process.exit(0);
}
const office = await startImpress();
let app;
try {
  await office.py('ready');
  const deck = path.join(office.root, 'deck.odp');
  await office.makeDeck(deck, 3);
  await office.open(deck);
  await office.startShow();
  app = startPolanvik({ bin: '/usr/bin/polanvik', env: office.env });
  const port = await app.port();
  await app.waitLog(/已连接: LibreOffice Impress \(共 3 页\)/, 30000);
  assert.ok(app.stderr.includes('检测到演示文稿 (UNO 模式): LibreOffice Impress'), app.stderr);
  const info = await getJSON(`http://127.0.0.1:${port}/api/server-info`);
  const phone = await lanPhone(port, info.code);
  assert.equal((await phone.nextJSON()).type, 'joined');
  phone.send({ type: 'slide_cmd', payload: { action: 'next' } });
  const answer = await phone.nextJSON();
  assert.equal(answer.type, 'slide_update', JSON.stringify(answer));
  assert.equal(answer.payload.currentSlide, 1, JSON.stringify(answer));
  assert.equal(answer.payload.totalSlides, 3, JSON.stringify(answer));
  assert.equal(await office.index(), 1, 'the show itself moved');
  await phone.close();
  console.log('deb_impress: the installed polanvik drove Impress through the installed helper');
} catch (e) {
  if (app) console.error(app.stderr);
  throw e;
} finally {
  await app?.stop('SIGKILL');
  await office.cleanup();
}
