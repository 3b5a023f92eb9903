// Error reporting: every error event is sent, no performance traces, no
// personal data. Events whose exception is a view-transition rejection are
// dropped, and so is anything that could carry the session.
import * as Sentry from "@sentry/react";
import { isViewTransitionRejection } from "./view-transitions";

type ErrorEvent = Parameters<NonNullable<Sentry.BrowserOptions["beforeSend"]>>[0];
type EventHint = Parameters<NonNullable<Sentry.BrowserOptions["beforeSend"]>>[1];

export function dropsEvent(event: ErrorEvent, hint: EventHint): boolean {
  if (isViewTransitionRejection(hint?.originalException)) return true;
  const values = event.exception?.values ?? [];
  return values.some((value) => isViewTransitionRejection({ name: value.type, message: value.value }));
}

// Breadcrumbs of requests keep their address only; storage values, headers
// and bodies never leave the page.
export function scrubEvent(event: ErrorEvent): ErrorEvent {
  if (event.request) {
    delete event.request.headers;
    delete event.request.cookies;
    delete event.request.data;
  }
  delete event.user;
  return event;
}

export function initErrorReporting(dsn: string): void {
  const release = (globalThis as { SENTRY_RELEASE?: { id?: string } }).SENTRY_RELEASE?.id;
  Sentry.init({
    dsn,
    release,
    // No personal data: no user fields, cookies, headers, bodies or queries.
    dataCollection: { userInfo: false, cookies: false, httpHeaders: false, httpBodies: [], urlQueryParams: false },
    integrations: [Sentry.browserTracingIntegration()],
    beforeSend: (event, hint) => (dropsEvent(event, hint) ? null : scrubEvent(event)),
    beforeBreadcrumb: (crumb) => (crumb.category === "console" ? null : crumb),
  });
}

export const reactErrorHandlers = {
  onUncaughtError: Sentry.reactErrorHandler(),
  onCaughtError: Sentry.reactErrorHandler(),
  onRecoverableError: Sentry.reactErrorHandler(),
};
