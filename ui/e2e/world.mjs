// The demo world for end-to-end tests: the local maker service (tools/maker-service --world) on the
// port the demo build talks to, a sample computer with four terminals, and the back end's test bridge
// running on that computer.
//
//   const world = await startWorld();            // in before()
//   await page.goto(world.url('/store'));
//   await world.invoke('zrv_list_terminals');
//   await world.stop();                          // in after()
//
// The programs come from the options, else ZRV_SHELL / ZRV_MAKER_SERVICE, else the demo build in
// build/ (configured with -DZRV_DEMO=ON). One world runs at a time in a network namespace: the maker
// service's port is fixed by the build, and a second world waits for it (run.sh gives each file a
// namespace of its own).
//
// A Windows program (a name ending in .exe) runs under Wine in a Wine prefix of the world's own, with
// the maker-service program of its own build (which holds the test authority and key the program
// trusts): it serves there, and lays the sample computer out the way Windows keeps it (Program Files,
// the user's AppData, the registry), so that the program finds the terminals by its own discovery.
// The world's paths are this machine's paths, which tests can read; world.programPath() gives a path
// as the program names it.
import { execFile, execFileSync, spawn } from 'node:child_process';
import {
  copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, renameSync, rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

/** The demo account of the maker service. */
export const DEMO_ACCOUNT = Object.freeze({ username: 'demo', password: 'kelvra-demo' });

/** Facts of the demo world that tests may rely on. */
export const DEMO_FACTS = Object.freeze({
  pendingItemId: 'kv-trend-ribbon', // installed at installedVersion in the "mt4-ready" terminal
  pendingInstalledVersion: '1.3.0',
  pendingCatalogueVersion: '1.4.2',
  selfUpdateVersion: '1.0.7',
  itemCount: 22,
  announcementCount: 4,
});

/** Chromium switches for the demo: the maker service's pictures come over HTTPS from the test authority. */
export const BROWSER_ARGS = Object.freeze([
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--ignore-certificate-errors',
]);

const MAKER_WAIT_SECONDS = 180;
const WINE_RUN = join(repo, 'scripts/wine-run.sh');
const WINESERVER = '/usr/lib/wine/wineserver';

/**
 * The Windows most of the program's users run: a Chinese one (ANSI code page 936) whose user has a
 * Chinese name, so that the user's folders (AppData, the data folder) hold Chinese characters. Wine
 * takes the user's name from USER and its code page from the locale that LANG names, which must exist
 * on this machine: it is made once (localedef) into a cache folder of its own that LOCPATH points to.
 */
export const WINDOWS_USER = '张伟';
const WINDOWS_LOCALE = 'zh_CN.UTF-8';

function chineseLocales() {
  const root = join(process.env.XDG_CACHE_HOME || join(process.env.HOME || tmpdir(), '.cache'), 'zarvio/locales');
  if (existsSync(join(root, WINDOWS_LOCALE, 'LC_CTYPE'))) return root;
  mkdirSync(root, { recursive: true });
  // Made beside its place and moved there whole: other runs may make it at the same time.
  const partial = mkdtempSync(join(root, '.partial-'));
  execFileSync('localedef', ['-i', 'zh_CN', '-f', 'UTF-8', join(partial, WINDOWS_LOCALE)], { stdio: 'ignore' });
  try {
    renameSync(join(partial, WINDOWS_LOCALE), join(root, WINDOWS_LOCALE));
  } catch (e) {
    if (!existsSync(join(root, WINDOWS_LOCALE, 'LC_CTYPE'))) throw e;
  }
  rmSync(partial, { recursive: true, force: true });
  return root;
}

function defaultShell() {
  return process.env.ZRV_SHELL ? resolve(process.env.ZRV_SHELL) : join(repo, 'build/apps/shell/zarvio_shell');
}

export function isWindowsProgram(shell) {
  return /\.exe$/i.test(shell);
}

function defaultMaker(shell) {
  if (process.env.ZRV_MAKER_SERVICE) return resolve(process.env.ZRV_MAKER_SERVICE);
  // <build>/apps/shell/zarvio_shell[.exe] -> <build>/tools/maker-service/zarvio_maker_service[.exe]
  const exe = isWindowsProgram(shell) ? '.exe' : '';
  return join(dirname(shell), `../../tools/maker-service/zarvio_maker_service${exe}`);
}

/** Resolves with the first line of the child's output that `pattern` matches, or rejects. */
function waitForLine(child, pattern, what, timeoutMs) {
  return new Promise((ok, fail) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => fail(new Error(`${what} did not start within ${timeoutMs / 1000} s`)), timeoutMs);
    const onExit = (code) => {
      clearTimeout(timer);
      fail(new Error(`${what} exited early with code ${code}`));
    };
    child.once('exit', onExit);
    lines.on('line', (line) => {
      const m = pattern.exec(line);
      if (!m) return;
      clearTimeout(timer);
      child.off('exit', onExit);
      ok(m);
    });
  });
}

/**
 * Ends a child: closes its input, then SIGTERM, then SIGKILL after 5 s. Its output is let go: a Wine
 * server that the child started holds on to it and reports its leftovers there when it is ended.
 */
function endChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    const t = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(t);
      child.stdout?.destroy();
      child.stderr?.destroy();
      done();
    });
    child.stdin?.end();
    child.kill('SIGTERM');
  });
}

/**
 * A Wine prefix of the world's own: runs Windows programs in it and translates paths between this
 * machine and the prefix's drives.
 */
class Wine {
  constructor(prefix, env) {
    this.prefix = prefix;
    this.env = { ...env, WINEPREFIX: prefix, USER: WINDOWS_USER, LANG: WINDOWS_LOCALE, LOCPATH: chineseLocales() };
    for (const name of ['LC_ALL', 'LC_CTYPE', 'LANGUAGE']) delete this.env[name];
    this.drives = null; // [letter, this machine's folder], longest folder first
  }

  /**
   * Runs a program to its end (the first one makes the prefix) and gives its standard output, read in
   * `encoding`: the system's console programs (cmd) write in the code page, 'gbk'.
   */
  async run(program, args, encoding = 'utf-8') {
    const { stdout } = await promisify(execFile)(WINE_RUN, [program, ...args], {
      env: this.env,
      maxBuffer: 16 << 20,
      encoding: 'buffer',
    });
    this.readDrives();
    return new TextDecoder(encoding).decode(stdout);
  }

  spawn(program, args, options) {
    return spawn(WINE_RUN, [program, ...args], { ...options, env: this.env });
  }

  readDrives() {
    if (this.drives) return;
    const devices = join(this.prefix, 'dosdevices');
    this.drives = readdirSync(devices)
      .filter((name) => /^[a-z]:$/.test(name))
      .map((name) => [name[0], realpathSync(join(devices, name))])
      .sort((a, b) => b[1].length - a[1].length);
  }

  /** `C:\users\...` -> this machine's path of that file. */
  hostPath(path) {
    const m = /^([A-Za-z]):(.*)$/.exec(path);
    const drive = m && this.drives.find(([letter]) => letter === m[1].toLowerCase());
    if (!drive) throw new Error(`demo world: ${path} is on no drive of the Wine prefix`);
    return join(drive[1], ...m[2].split(/[\\/]+/).filter(Boolean));
  }

  /** This machine's path -> the path a program in the prefix sees (C: for the prefix, Z: for the rest). */
  programPath(path) {
    const full = resolve(path);
    for (const [letter, root] of this.drives) {
      if (full !== root && !full.startsWith(root === '/' ? '/' : `${root}/`)) continue;
      const rest = full.slice(root.length).split('/').filter(Boolean);
      return `${letter.toUpperCase()}:\\${rest.join('\\')}`;
    }
    throw new Error(`demo world: ${path} is on no drive of the Wine prefix`);
  }

  /** Ends every process of the prefix, and waits for its server to have written the registry and gone. */
  async stop() {
    for (const flag of ['-k', '-w']) await promisify(execFile)(WINESERVER, [flag], { env: this.env }).catch(() => {});
  }
}

// What the sample computer's layout prints, with its Windows paths made this machine's.
function hostComputer(wine, description) {
  return {
    ...description,
    root: wine.hostPath(description.root),
    env: {},
    dataDir: wine.hostPath(description.dataDir),
    terminals: description.terminals.map((t) => ({
      ...t,
      installPath: wine.hostPath(t.installPath),
      dataDir: wine.hostPath(t.dataDir),
    })),
  };
}

// Known-folder variables of this machine's environment would point the Windows program elsewhere:
// under Wine the prefix names them.
const WINDOWS_FOLDER_VARIABLES = [
  'APPDATA', 'LOCALAPPDATA', 'ProgramFiles', 'ProgramFiles(x86)', 'ProgramData', 'USERPROFILE', 'PUBLIC',
];

class Maker {
  constructor(program, log, wine, extraArgs = []) {
    this.program = program;
    this.log = log;
    this.wine = wine;
    this.extraArgs = extraArgs;
    this.child = null;
    this.port = 0;
  }

  async start() {
    if (this.child) return;
    const args = ['--world', '--wait-port', String(MAKER_WAIT_SECONDS), ...this.extraArgs];
    const stdio = ['pipe', 'pipe', 'pipe'];
    const child = this.wine ? this.wine.spawn(this.program, args, { stdio }) : spawn(this.program, args, { stdio });
    child.stderr.on('data', (d) => this.log(`[maker] ${d}`));
    const [, port] = await waitForLine(child, /^port (\d+)$/, 'the maker service', (MAKER_WAIT_SECONDS + 30) * 1000);
    this.port = Number(port);
    this.child = child;
  }

  /**
   * Publishes a new signed catalogue of `items` grown items in place of the one served (a service started
   * with --catalogue-items; fewer items withdraw the last ones). Resolves with its ETag once it is served.
   */
  async publishCatalogue(items) {
    const answer = waitForLine(this.child, /^(published|refused) (.*)$/, 'the published catalogue', 120000);
    this.child.stdin.write(`catalogue-items ${items}\n`);
    const [, word, rest] = await answer;
    if (word !== 'published') throw new Error(`the maker service did not publish the catalogue: ${rest}`);
    return rest.trim();
  }

  async stop() {
    const child = this.child;
    this.child = null;
    await endChild(child);
  }
}

/**
 * Starts the demo world: the maker service, the sample computer (unless computer is false) and the test
 * bridge of the back end. makerArgs go to the maker service after its own (such as
 * ['--catalogue-items', '2000'] for a large catalogue).
 */
export async function startWorld({
  shell,
  makerService,
  computer = true,
  makerArgs = [],
  log = (t) => process.stderr.write(t),
} = {}) {
  shell = resolve(shell ?? defaultShell());
  makerService = resolve(makerService ?? defaultMaker(shell));
  const windows = isWindowsProgram(shell);
  const programs = [
    ['back end', shell],
    ['maker service', makerService],
  ];
  // The Windows build's stand-in for a running terminal, beside its maker service.
  const standIn = windows ? join(dirname(makerService), 'zarvio_stand_in_terminal.exe') : null;
  if (windows) programs.push(['stand-in terminal', standIn]);
  for (const [what, file] of programs) {
    if (!existsSync(file)) {
      throw new Error(`demo world: no ${what} at ${file} (build the demo configuration: cmake -DZRV_DEMO=ON)`);
    }
  }
  const work = realpathSync(mkdtempSync(join(tmpdir(), 'zrv-world-')));
  const cleanups = [];
  try {
    const home = join(work, 'home');
    mkdirSync(join(home, '.config'), { recursive: true });
    const env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_DATA_HOME: join(home, '.local/share'),
      NO_COLOR: '1',
    };
    delete env.ZARVIO_TEST_CA_FILE;
    let wine = null;
    let description = { env: {}, terminals: [], dataDir: '' };
    if (windows) {
      for (const name of WINDOWS_FOLDER_VARIABLES) delete env[name];
      wine = new Wine(join(work, 'wine'), env);
      cleanups.push(() => wine.stop());
      if (computer) {
        // The installations outside Program Files go to C:\Trading.
        const out = await wine.run(makerService, ['--world', '--computer', 'C:\\', '--system-folders']);
        description = hostComputer(wine, JSON.parse(out.trim().split('\n').pop()));
      } else {
        const out = await wine.run('cmd', ['/c', 'echo %LOCALAPPDATA%'], 'gbk');
        description.dataDir = join(wine.hostPath(out.trim()), 'Zarvio');
      }
    } else if (computer) {
      const { stdout } = await promisify(execFile)(makerService, ['--world', '--computer', join(work, 'computer')]);
      description = JSON.parse(stdout);
    } else {
      for (const d of ['local', 'roaming']) mkdirSync(join(work, d), { recursive: true });
      description.env = { LOCALAPPDATA: join(work, 'local'), APPDATA: join(work, 'roaming') };
      description.dataDir = join(work, 'local/Zarvio');
    }

    const maker = new Maker(makerService, log, wine, makerArgs);
    await maker.start();
    cleanups.push(() => maker.stop());

    Object.assign(env, description.env);
    const bridge = wine
      ? wine.spawn(shell, ['--test-bridge'], { stdio: ['pipe', 'pipe', 'pipe'] })
      : spawn(shell, ['--test-bridge'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    bridge.stderr.on('data', (d) => log(`[bridge] ${d}`));
    cleanups.push(() => endChild(bridge));
    const [, base, token] = await waitForLine(
      bridge,
      /^test-bridge: (http:\/\/127\.0\.0\.1:\d+\/) ([0-9A-Za-z]+)\s*$/,
      'the test bridge',
      wine ? 120000 : 30000,
    );
    bridge.stdout.resume();

    const running = new Set();
    const post = (path, body) =>
      fetch(`${base}${path}`, {
        method: 'POST',
        headers: { 'X-Bridge-Token': token, 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });

    const world = {
      base,
      token,
      dir: work, // the world's temporary folder, removed by stop()
      dataDir: description.dataDir,
      terminals: description.terminals,
      computer: description,
      maker,
      bridge,
      windows, // the Windows program under Wine
      /** A path of this machine as the program names it (the same path but under Wine). */
      programPath(path) {
        return wine ? wine.programPath(path) : path;
      },
      /** A path the program gives, as this machine names it. */
      hostPath(path) {
        return wine ? wine.hostPath(path) : path;
      },
      url(path = '/') {
        return `${base}${String(path).replace(/^\/+/, '')}?token=${token}`;
      },
      async invoke(name, args = {}) {
        const res = await post(`invoke/${encodeURIComponent(name)}`, args);
        const text = await res.text();
        let value;
        try {
          value = text === '' ? null : JSON.parse(text);
        } catch {
          value = text;
        }
        if (res.ok) return value;
        const failure =
          value && typeof value === 'object'
            ? value
            : { code: 'SYSTEM.INTERNAL', message: String(value), recoverable: false };
        const err = new Error(`${name}: ${failure.message ?? failure.code}`);
        err.error = failure;
        throw err;
      },
      /** Queues the answers of the shell's next native dialogs: {open: [...], message: [...]}. */
      async answerDialogs(answers) {
        const res = await post('dialog-answers', answers);
        if (!res.ok) throw new Error(`dialog answers: HTTP ${res.status} ${await res.text()}`);
      },
      /** The native dialogs the page has opened so far ({asked}), and the answers not yet used ({pending}). */
      async dialogReport() {
        const res = await fetch(`${base}dialog-answers`, { headers: { 'X-Bridge-Token': token } });
        return res.json();
      },
      async emit(name, payload) {
        const res = await post(`emit/${name}`, payload);
        if (!res.ok) throw new Error(`emit ${name}: HTTP ${res.status}`);
      },
      /**
       * Snoozes the demo's self-update offer in every tab of a browser context, so its dialog (which
       * opens a few seconds after a page's loads settle) never covers what a test presses or shoots.
       */
      async snoozeSelfUpdate(context) {
        const { latestVersion } = await world.invoke('zrv_check_self_update').catch(() => ({}));
        if (latestVersion)
          await context.addInitScript((v) => sessionStorage.setItem('zarvio.self_update.snoozed_version', v), latestVersion);
      },
      /** Resolves once the terminal of `installPath` runs, with a handle whose stop() ends it. */
      async startRunningTerminal(installPath) {
        return wine
          ? startRunningWindowsTerminal(installPath, running, wine, standIn)
          : startRunningTerminal(installPath, running);
      },
      async stop() {
        for (const r of [...running]) await r.stop();
        for (const c of cleanups.reverse()) await c();
        cleanups.length = 0;
        rmSync(work, { recursive: true, force: true });
      },
    };
    return world;
  } catch (e) {
    for (const c of cleanups.reverse()) await c().catch(() => {});
    rmSync(work, { recursive: true, force: true });
    throw e;
  }
}

// The library of a sample computer grown to `count` installed items of the catalogue, spread over the
// terminals that have a data folder; every third one a version behind, so updates are offered. Written
// before the page first loads the library (the back end reads the file on each listing).
export function growLibrary(world, manifest, count) {
  const file = join(world.dataDir, 'library.json');
  const library = JSON.parse(readFileSync(file, 'utf8'));
  const model = library.items[0];
  const terminals = [...new Set(library.items.map((i) => i.terminalId))];
  for (const t of world.terminals) if (t.id && !terminals.includes(t.id) && t.dataDir) terminals.push(t.id);
  const items = manifest.indicators.slice(0, count).map((item, i) => {
    const behind = i % 3 === 0 && item.versionCode > 1;
    return {
      ...model,
      id: `${item.id}@${terminals[i % terminals.length]}`,
      indicatorId: item.id,
      version: behind ? `0.${i % 9}.0` : item.version,
      versionCode: behind ? 1 : item.versionCode,
      terminalId: terminals[i % terminals.length],
    };
  });
  writeFileSync(`${file}.e2e`, JSON.stringify({ ...library, items }, null, 2));
  renameSync(`${file}.e2e`, file);  // whole or not at all, as the program writes it
  return items.length;
}

function terminalExecutable(installPath) {
  return join(installPath, existsSync(join(installPath, 'terminal64.exe')) ? 'terminal64.exe' : 'terminal.exe');
}

/**
 * A process that discovery sees as the terminal of `installPath` running: a copy of a harmless program
 * (sleep) put in place of the terminal's executable and started from there. Returns once the system
 * lists it; stop() ends it and puts the executable back.
 */
function startRunningTerminal(installPath, running) {
  const exe = terminalExecutable(installPath);
  const original = existsSync(exe) ? readFileSync(exe) : null;
  copyFileSync(realpathSync('/bin/sleep'), exe);
  const child = spawn(exe, ['infinity'], { stdio: 'ignore' });
  const pause = new Int32Array(new SharedArrayBuffer(4));
  for (let i = 0; i < 400; i++) {
    let seen = '';
    try {
      seen = realpathSync(`/proc/${child.pid}/exe`);
    } catch {
      /* not started yet: look again */
    }
    if (seen === realpathSync(exe)) break;
    Atomics.wait(pause, 0, 0, 5);
  }
  const handle = {
    pid: child.pid,
    async stop() {
      if (!running.delete(handle)) return;
      await new Promise((done) => {
        if (child.exitCode !== null || child.signalCode !== null) return done();
        child.once('exit', done);
        child.kill('SIGKILL');
      });
      if (original) writeFileSync(exe, original);
      else rmSync(exe, { force: true });
    },
  };
  running.add(handle);
  return handle;
}

/**
 * The same under Wine: the Windows build's stand-in terminal, copied over the terminal's executable and
 * started from there by its Windows path. It says when it runs, and ends when its input closes.
 */
async function startRunningWindowsTerminal(installPath, running, wine, standIn) {
  const exe = terminalExecutable(installPath);
  const original = existsSync(exe) ? readFileSync(exe) : null;
  copyFileSync(standIn, exe);
  const child = wine.spawn(wine.programPath(exe), [], { stdio: ['pipe', 'pipe', 'ignore'] });
  const restore = () => (original ? writeFileSync(exe, original) : rmSync(exe, { force: true }));
  try {
    await waitForLine(child, /^running\s*$/, 'the stand-in terminal', 60000);
  } catch (e) {
    await endChild(child);
    restore();
    throw e;
  }
  child.stdout.resume();
  const handle = {
    pid: child.pid,
    async stop() {
      if (!running.delete(handle)) return;
      await endChild(child);
      restore();
    },
  };
  running.add(handle);
  return handle;
}
