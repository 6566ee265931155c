// The packages Grafana's front end shares with plug-ins, under the names Grafana registers them
// (its sharedDependenciesMap): a plug-in's module.js lists them as AMD dependencies instead of
// bundling them. Built into one browser bundle from the front end's own node_modules, so the
// versions are those the module was built against. Names Grafana shares that a data source does
// not use (jquery, d3, slate, the router, the legacy app/core paths) are left out: a module that
// asks for one fails to load with SystemJS naming it.
import * as emotionCss from '@emotion/css';
import * as emotionReact from '@emotion/react';
import * as grafanaData from '@grafana/data';
import * as grafanaRuntime from '@grafana/runtime';
import * as grafanaUi from '@grafana/ui';
import i18next from 'i18next';
import * as lodash from 'lodash';
import * as moment from 'moment';
import * as react from 'react';
import * as reactDom from 'react-dom';
import * as reactDomClient from 'react-dom/client';
import * as jsxDevRuntime from 'react/jsx-dev-runtime';
import * as jsxRuntime from 'react/jsx-runtime';
import * as rxjs from 'rxjs';
import * as rxjsOperators from 'rxjs/operators';

export const sharedDependencies = {
  '@emotion/css': emotionCss,
  '@emotion/react': emotionReact,
  '@grafana/data': grafanaData,
  '@grafana/runtime': grafanaRuntime,
  '@grafana/ui': grafanaUi,
  emotion: emotionCss,
  // Grafana shares its i18next instance; __useDefault hands AMD modules the default export.
  i18next: { default: i18next, __useDefault: true },
  lodash: { ...lodash, __useDefault: true },
  moment: { ...moment, __useDefault: true },
  react,
  'react-dom': reactDom,
  'react-dom/client': reactDomClient,
  'react/jsx-dev-runtime': jsxDevRuntime,
  'react/jsx-runtime': jsxRuntime,
  rxjs,
  'rxjs/operators': rxjsOperators,
};
