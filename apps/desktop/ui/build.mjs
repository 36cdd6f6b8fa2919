// Builds src/ into dist/: hashed bundles, the page shell, and manifest.json with the
// content-security policy and the script digests the native side embeds.
import { createHash } from 'node:crypto';
import { mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const root = path.dirname(fileURLToPath(import.meta.url));
const dist = path.join(root, 'dist');
const assets = path.join(dist, 'assets');

const BASE_POLICY =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: http://asset.localhost; " +
  "connect-src 'self' ipc: http://ipc.localhost";

function fail(message) {
  console.error(`build: ${message}`);
  process.exit(1);
}

await rm(dist, { recursive: true, force: true });
await mkdir(assets, { recursive: true });

const result = await esbuild.build({
  absWorkingDir: root,
  entryPoints: { index: 'src/main.js' },
  outdir: assets,
  bundle: true,
  splitting: true,
  format: 'esm',
  target: ['chrome110', 'safari16'],
  minify: true,
  entryNames: '[name]-[hash]',
  chunkNames: '[name]-[hash]',
  assetNames: '[name]-[hash]',
  loader: { '.woff2': 'file' },
  metafile: true,
  legalComments: 'none',
  logLevel: 'warning',
});

// Which output came from which source: the policy needs the digests in a fixed order.
const outputs = Object.entries(result.metafile.outputs).map(([file, info]) => ({
  rel: path.relative(dist, path.join(root, file)).split(path.sep).join('/'),
  info,
}));
const scripts = outputs.filter((o) => o.rel.endsWith('.js'));
const bySource = (src) => scripts.find((o) => o.info.entryPoint === src || Object.keys(o.info.inputs).includes(src));
const main = scripts.find((o) => o.info.entryPoint === 'src/main.js');
const bridge = bySource('src/bridge.js');
const mock = bySource('src/mock.js');
const css = outputs.find((o) => o.rel.endsWith('.css'));
if (!main || !bridge || !mock || !css) fail('expected a main bundle, a bridge chunk, a mock chunk and a stylesheet');
if (scripts.length !== 3 || new Set([main, bridge, mock]).size !== 3) {
  fail(`expected exactly three scripts, got ${scripts.map((s) => s.rel).join(', ')}`);
}

const html = `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0, viewport-fit=cover, maximum-scale=1.0, user-scalable=no" />
    <title>Wisko</title>
    <script type="module" crossorigin src="/${main.rel}"></script>
    <link rel="modulepreload" crossorigin href="/${bridge.rel}" />
    <link rel="stylesheet" crossorigin href="/${css.rel}" />
  </head>
  <body>
    <div id="root"></div>
  </body>
</html>
`;
await writeFile(path.join(dist, 'index.html'), html);

const digest = async (rel) =>
  `'sha256-${createHash('sha256').update(await readFile(path.join(dist, rel))).digest('base64')}'`;
const scriptDigests = [await digest(bridge.rel), await digest(main.rel), await digest(mock.rel)];

const files = ['/index.html', ...(await readdir(assets)).sort().map((f) => `/assets/${f}`)];
const manifest = {
  policy: BASE_POLICY,
  script_digests: scriptDigests,
  // What the native side sends as the Content-Security-Policy header of every page.
  csp: `${BASE_POLICY}; script-src 'self' ${scriptDigests.join(' ')}`,
  scripts: { bridge: `/${bridge.rel}`, main: `/${main.rel}`, mock: `/${mock.rel}` },
  assets: files,
};
await writeFile(path.join(dist, 'manifest.json'), `${JSON.stringify(manifest, null, 2)}\n`);
console.log(`build: ${files.length} assets in dist/`);
