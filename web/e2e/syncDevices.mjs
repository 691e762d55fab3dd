// Devices for the two-device sync journeys: the two-person device setup, plus
// the sync lines of a device's console for a failure's report.
import { PASSWORD, syncedDevice } from './devices.mjs';
import { until } from './support.mjs';

export { PASSWORD };

export const signedInDevice = (server, browsers, o) => syncedDevice(server, { ...o, browsers });

/** The sync lines of a device's console, for a failure's report. */
export const syncLines = (logs, n = 40) => logs.filter((x) => /\[(sync|upload|registry|attachments|crdt|bridge|vaultDocStore|vault-sync)/i.test(x)).slice(-n).join('\n');

/** Opens the note from the tree, as a click on its row, and waits for its editor to be ready. */
export async function openFromTree(page, path, ms = 15_000) {
  const row = page.locator(`.tree-row[data-tree-path="${path}"]`);
  // the tree draws only the rows in view: scroll it until the row is drawn
  await until(async () => {
    if (await row.count()) return true;
    await page.evaluate(() => {
      let el = document.querySelector('.tree-row')?.parentElement ?? null;
      while (el && el.scrollHeight <= el.clientHeight) el = el.parentElement;
      if (el) el.scrollTop = el.scrollTop + el.clientHeight >= el.scrollHeight ? 0 : el.scrollTop + el.clientHeight / 2;
    });
    return false;
  }, `the ${path} row in the tree`, ms);
  await row.click();
  await page.locator(`.note-editor[data-ready="true"][data-path="${path}"]`).waitFor({ timeout: ms });
}
