type LeaveCheck = () => string[];

// A Map keeps the order names were first registered, and replacing keeps the place.
const checks = new Map<string, LeaveCheck>();

export function registerLeaveCheck(name: string, check: LeaveCheck): void {
  checks.set(name, check);
}

export function leaveReasons(): string[] {
  const out: string[] = [];
  for (const check of checks.values()) {
    try {
      out.push(...check());
    } catch {
      // a failing check never keeps the window open
    }
  }
  return out;
}
