// The processes of this machine as /proc shows them: the children of a
// process by name, and whether a process still runs (a zombie does not).
import fs from 'node:fs';
import path from 'node:path';

function readStat(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = stat.lastIndexOf(')');
    const fields = stat.slice(close + 2).split(' ');
    return { state: fields[0], ppid: Number(fields[1]) };
  } catch {
    return null; // gone
  }
}

// The file name the process was started as (the kernel's own name is cut
// to 15 characters).
function programName(pid) {
  try {
    return path.basename(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0]);
  } catch {
    return '';
  }
}

// [{pid, name}] of the running processes whose parent is `pid`.
export function childrenOf(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = readStat(entry);
    if (stat && stat.ppid === pid && stat.state !== 'Z') found.push({ pid: Number(entry), name: programName(entry) });
  }
  return found;
}

export function alive(pid) {
  const stat = readStat(pid);
  return stat !== null && stat.state !== 'Z';
}
