// What an address the page does not know shows, and what a route that fails to render shows: the
// page's own cards, with a way back, instead of the router's developer page.
import { Compass, LayoutDashboard } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { isRouteErrorResponse, Link, useLocation, useNavigate, useRouteError } from 'react-router';

import { as_error, ErrorCard, ProblemCard } from '../components/ErrorBoundary';
import { Button } from '../components/ui';

/** The screen of a path without a route, inside the frame. */
export function NotFoundScreen() {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  return (
    <ProblemCard
      tone="muted"
      icon={<Compass size={22} />}
      title={t('common.not_found_title')}
      description={t('common.not_found_desc')}
      detail={pathname}
      testId="not-found"
      actions={
        <Button asChild size="sm">
          <Link to="/dashboard" data-testid="not-found-home">
            <LayoutDashboard size={14} />
            {t('common.back_to_dashboard')}
          </Link>
        </Button>
      }
    />
  );
}

/** The router's error element: a path it cannot match, or a screen that threw while rendering. */
export function RouteError() {
  const error = useRouteError();
  const navigate = useNavigate();
  const location = useLocation();
  if (isRouteErrorResponse(error) && error.status === 404) return <NotFoundScreen />;
  // Going to the same address again renders the screen anew.
  return (
    <ErrorCard
      error={as_error(error)}
      componentStack={null}
      onRetry={() => navigate({ pathname: location.pathname, search: location.search }, { replace: true })}
    />
  );
}
