// Debian's chromium for the page tests and the page benchmark: found on
// PATH, started headless with no background traffic, and a check that a
// screenshot shows something.
import fs from "node:fs";
import path from "node:path";

export function chromiumOnPath() {
  for (const dir of (process.env.PATH ?? "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch {}
    }
  }
  return null;
}

// The profile folder of each context that launchChromium made.
const profiles = new WeakMap();

// A persistent context in a fresh profile under outDir.
export async function launchChromium(executablePath, outDir) {
  const { chromium } = await import("playwright-core");
  const profile = fs.mkdtempSync(path.join(outDir, "chromium-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  profiles.set(context, profile);
  return context;
}

// Closes a context of launchChromium and removes its profile.
export async function closeChromium(context) {
  await context.close();
  const profile = profiles.get(context);
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
}

// The number of distinct colours (quantised to 4 bits a channel) in a PNG,
// decoded by the browser in a blank tab of its own.
export async function nonBlank(context, file) {
  const tab = await context.newPage();
  try {
    const png = fs.readFileSync(file).toString("base64");
    return await tab.evaluate(async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = img.width;
      canvas.height = img.height;
      const ctx = canvas.getContext("2d");
      ctx.drawImage(img, 0, 0);
      const px = ctx.getImageData(0, 0, img.width, img.height).data;
      const seen = new Set();
      for (let i = 0; i < px.length; i += 4 * 7) seen.add((px[i] >> 4) << 8 | (px[i + 1] >> 4) << 4 | px[i + 2] >> 4);
      return seen.size;
    }, png);
  } finally {
    await tab.close();
  }
}
